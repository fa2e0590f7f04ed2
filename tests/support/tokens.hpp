// The operator tokens the HTTP tests sign in with: long enough to pass the length checks, and
// different from each other in their first byte.
#pragma once

#include <string>

namespace test_support {

inline const std::string kAdminToken = "admin-token-0123456789abcdef0123456789abcdef";
inline const std::string kViewerToken = "viewer-token-0123456789abcdef0123456789abcde";

}  // namespace test_support
