// What the C++ library throws from its headers (a string_view::substr past the end, a length too
// large), for our programs. The runtime is built without exceptions, so nothing could catch these:
// here they end the process as an uncaught exception would, with abort(), and the program links
// neither the exception machinery nor its start-up cost (an emergency allocation, hundreds of
// relocations). Linked into our programs only, never into an installed library, so that outside
// C++ programs keep the library's own behaviour. One object with every function of the library's
// own unit that defines them, so the two can never both be linked.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <bits/functexcept.h>

namespace {

[[noreturn]] void fail(const char* what) {
  static const char kLead[] = "fatal: ";
  (void)!write(2, kLead, sizeof kLead - 1);
  if (what != nullptr) (void)!write(2, what, strlen(what));
  (void)!write(2, "\n", 1);
  abort();
}

}  // namespace

namespace std {

void __throw_bad_exception() { fail("bad exception"); }
void __throw_bad_alloc() { fail("out of memory"); }
void __throw_bad_array_new_length() { fail("bad array length"); }
void __throw_bad_cast() { fail("bad cast"); }
void __throw_bad_typeid() { fail("bad typeid"); }
void __throw_logic_error(const char* what) { fail(what); }
void __throw_domain_error(const char* what) { fail(what); }
void __throw_invalid_argument(const char* what) { fail(what); }
void __throw_length_error(const char* what) { fail(what); }
void __throw_out_of_range(const char* what) { fail(what); }
void __throw_out_of_range_fmt(const char* what, ...) { fail(what); }
void __throw_runtime_error(const char* what) { fail(what); }
void __throw_range_error(const char* what) { fail(what); }
void __throw_overflow_error(const char* what) { fail(what); }
void __throw_underflow_error(const char* what) { fail(what); }

}  // namespace std
