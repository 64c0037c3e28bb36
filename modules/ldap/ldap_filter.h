// The search filter template of the LDAP module: "%u" stands for the account, "%d" for the domain
// and "%%" for a percent sign, in assertion values only. Substituted values are escaped as RFC 4515
// requires, so that a request can never change the filter's structure. Pure functions over bytes.
#ifndef AXO_MODULES_LDAP_LDAP_FILTER_H
#define AXO_MODULES_LDAP_LDAP_FILTER_H

#include <string_view>

#include "axo/nub.h"

namespace axo::ldap {

// Checks a template: one filter of RFC 4515 syntax (the empty "(&)" and "(|)" of RFC 4526
// included) with placeholders only inside assertion values and "%u" at least once, so that each
// account selects its own entry. Returns null when it can be used, else what is wrong with it.
[[nodiscard]] const char* filter_check(std::string_view tmpl) noexcept;

// Appends `value` as an assertion value: "*", "(", ")", "\" and NUL, and every byte that is not
// printable ASCII, become a backslash and two hexadecimal digits. False when memory runs out.
[[nodiscard]] bool filter_escape(str* out, std::string_view value) noexcept;

// Replaces *out with the template (one that filter_check accepts) with its placeholders
// substituted. False when memory runs out.
[[nodiscard]] bool filter_expand(std::string_view tmpl, std::string_view account,
                                 std::string_view domain, str* out) noexcept;

}  // namespace axo::ldap

#endif
