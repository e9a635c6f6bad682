#pragma once
// Helpers shared by the files of this layer only.
#include <string>
#include <string_view>

#include "pkg/platform/http/urlencoded.hpp"

namespace platform::http::detail {

bool iequals(std::string_view a, std::string_view b);
// Percent-decoding is shared with the body decoders.
using platform::http::percentDecode;
// 1xx, 204 and 304 answers carry no body.
inline bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace platform::http::detail
