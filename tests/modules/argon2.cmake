# Argon2 in the password comparison's crypt method.
axo_test(pwcmp_argon2_test SOURCES pwcmp_argon2_test.cc LIBS axo-pwcmp)
add_dependencies(pwcmp_argon2_test axo-pwfile failcall)
# Directory password schemes ({SSHA}, {CRYPT}, ...) in the password comparison.
axo_test(pwcmp_scheme_test SOURCES pwcmp_scheme_test.cc LIBS axo-pwcmp)
# The hashing libraries loaded on first use, refused and then had, in-process.
axo_test(pwcmp_lazy_test SOURCES pwcmp_lazy_test.cc LIBS axo-pwcmp)
