#pragma once
// Helpers shared by the files of this layer only.
#include <string>
#include <string_view>

namespace platform::http::detail {

bool iequals(std::string_view a, std::string_view b);
// Decodes %XX escapes (and '+' as a blank when asked); false on a bad escape.
bool percentDecode(std::string_view in, bool plusIsBlank, std::string& out);
// 1xx, 204 and 304 answers carry no body.
inline bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace platform::http::detail
