#pragma once
// DATABASE_URL → pool settings:
//   postgres[ql]://[user[:password]@][host][:port][,host[:port]...]/dbname[?option=value&...]
// Options: sslmode, application_name, connect_timeout, target_session_attrs
// (any, read-write, primary); anything else is refused. Several hosts are
// tried in turn, each with its own port (default 5432).
#include <string>
#include <string_view>
#include <variant>

#include "pkg/platform/pg/pg.hpp"

namespace platform::pg {

// The system's trusted roots, used for verify-ca and verify-full.
inline constexpr const char* kSystemRootCerts = "/etc/ssl/certs/ca-certificates.crt";

// A Config (pool limits left at their defaults), or the reason the URL is
// not usable. The reason never quotes the password.
[[nodiscard]] std::variant<Config, std::string> parseDatabaseURL(std::string_view url);

}  // namespace platform::pg
