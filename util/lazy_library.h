// A shared library loaded on its first use instead of at every start: for third-party code that
// few requests need (Argon2 hashing, HMAC-MD5), so that a program's start does not pay for loading
// and relocating it. Header only, like fd.h. Process-wide state, one caller at a time.
#ifndef AXO_UTIL_LAZY_LIBRARY_H
#define AXO_UTIL_LAZY_LIBRARY_H

#include <dlfcn.h>

#include "axo/nub.h"

namespace axo::util {

class LazyLibrary {
 public:
  // `soname` is the name the library's package installs it under (such as "libargon2.so.1"),
  // the one its ABI is pinned to; it is looked for where the program's own libraries are.
  explicit constexpr LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The address of `symbol`, the library loaded first when it is not yet. Null when the library
  // or the symbol cannot be had: an error line names the library, and the next call tries again
  // (a package installed meanwhile is then found). The library stays loaded for the process.
  template <typename Function>
  [[nodiscard]] Function* function(const char* symbol) noexcept {
    return reinterpret_cast<Function*>(address(symbol));
  }

  const char* soname() const { return soname_; }

 private:
  void* address(const char* symbol) noexcept {
    if (handle_ == nullptr) {
      // Everything now, so that a missing symbol of the library shows here and not as a crash
      // in the middle of a check; local, so that its names never stand in for anyone else's.
      handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
      if (handle_ == nullptr) {
        const char* why = dlerror();
        msg_error("unable to load ", soname_, why != nullptr ? ": " : nullptr, why, nullptr,
                  nullptr, 0);
        return nullptr;
      }
    }
    (void)dlerror();
    void* found = dlsym(handle_, symbol);
    if (found == nullptr)
      msg_error("unable to find ", symbol, " in ", soname_, nullptr, nullptr, 0);
    return found;
  }

  const char* soname_;
  void* handle_ = nullptr;
};

}  // namespace axo::util

#endif
