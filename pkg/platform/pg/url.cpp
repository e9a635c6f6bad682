/*
 * Turns a database URL into the pool's Config, or into a sentence saying why it is refused.
 * parseDatabaseURL first cuts the text at its delimiters and only then percent-decodes the user
 * information, database name and options, so an encoded delimiter stays inside its part. Host and
 * port go through splitHostPort, once for each server of a list. The first fault found ends the
 * parse, and no partly filled Config is returned.
 */
#include "pkg/platform/pg/url.hpp"

#include <charconv>
#include <optional>

namespace platform::pg {
namespace {

constexpr std::string_view kPrefix = "invalid database URL: ";

std::string failure(std::string_view why) {
    std::string s(kPrefix);
    s += why;
    return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; in query components '+' stands for a blank. A decoded
// NUL is refused: libpq takes its settings as C strings and would cut the
// value short silently.
std::optional<std::string> decode(std::string_view in, bool plusIsSpace) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // Two digits must follow: "%41" has i + 2 = 2, below its size 3, and gives 4 * 16 + 1
            // = 65, 'A', while "%4" is refused.
            if (i + 2 >= in.size()) return std::nullopt;
            int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            if (c == '\0') return std::nullopt;
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            c = ' ';
        }
        out += c;
    }
    return out;
}

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// std::from_chars takes a minus sign but no plus, so one plus is removed here; the second test
// keeps "+-5" from passing as -5. Empty text, trailing characters and values outside int give
// nullopt.
std::optional<int> parseInt(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty() || s.front() == '-') return std::nullopt;
    }
    int v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Host and port of the authority; brackets hold an IPv6 address.
std::optional<std::string> splitHostPort(std::string_view hp, Config& cfg) {
    // An empty return means success, a string is the reason for a refusal. cfg is changed only on
    // success.
    std::string_view host, port;
    bool hasPort = false;
    // The address itself contains colons, so the port is looked for behind the bracket:
    // "[::1]:5433" gives ::1 and 5433.
    if (!hp.empty() && hp.front() == '[') {
        size_t close = hp.find(']');
        if (close == std::string_view::npos) return failure("unclosed '[' in the host");
        host = hp.substr(1, close - 1);
        std::string_view after = hp.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return failure("unexpected text after the bracketed host");
            port = after.substr(1);
            hasPort = true;
        }
        if (host.empty()) return failure("empty bracketed host");
    } else {
        // The first colon ends the host, so an IPv6 address without brackets is refused: "::1"
        // leaves ":1" as its port.
        size_t colon = hp.find(':');
        host = hp.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = hp.substr(colon + 1);
            hasPort = true;
        }
    }
    // A colon with nothing after it, as in "db:", means the default port as well.
    if (hasPort && !port.empty()) {
        // A port that is not a number can only fail later, at every request;
        // refusing it here stops startup with a clear message instead.
        if (!allDigits(port) || port.size() > 5) return failure("the port is not a number");
        // At most five digits get here, so the number fits an int and parseInt gives a value;
        // allDigits has ruled out the signs parseInt would take.
        int n = *parseInt(port);
        if (n < 1 || n > 65535) return failure("the port is out of range");
        cfg.port = std::string(port);
    } else {
        cfg.port = "5432";
    }
    cfg.host = std::string(host);
    return std::nullopt;
}

}  // namespace

std::variant<Config, std::string> parseDatabaseURL(std::string_view url) {
    for (char c : url) {
        // As a signed char, a byte from 0x80 up would be negative and count as a control
        // character.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return failure("control character in the URL");
    }
    if (url.empty()) return failure("the URL is empty");

    size_t sep = url.find("://");
    if (sep == std::string_view::npos) return failure("expected postgres:// or postgresql://");
    std::string_view scheme = url.substr(0, sep);
    if (!equalsIgnoreCase(scheme, "postgres") && !equalsIgnoreCase(scheme, "postgresql"))
        return failure("unsupported scheme (expected postgres or postgresql)");

    std::string_view rest = url.substr(sep + 3);
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view query;
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

    Config cfg;
    // The last '@' ends the user information, so an unencoded '@' in a
    // password still parses.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // The first colon splits, so the password may hold more: "u:a:b" is user u with password
        // a:b. A '/', '?' or '#' has already cut the URL, so in a password it must be
        // percent-encoded.
        size_t colon = info.find(':');
        auto user = decode(info.substr(0, colon), false);
        if (!user) return failure("bad percent-encoding in the user name");
        // An empty name leaves the user at Config's own default.
        if (!user->empty()) cfg.user = std::move(*user);
        if (colon != std::string_view::npos) {
            auto password = decode(info.substr(colon + 1), false);
            if (!password) return failure("bad percent-encoding in the password");
            cfg.password = std::move(*password);
        }
    }
    if (authority.find(',') == std::string_view::npos) {
        if (auto err = splitHostPort(authority, cfg)) return std::move(*err);
    } else {
        // Several servers, tried in turn: libpq takes them as lists of
        // hosts and of ports, one port for each host.
        std::string hosts, ports;
        // For "a:1,b" this builds hosts "a,b" and ports "1,5432"; each server adds to both lists,
        // which keeps them the same length. A trailing comma leaves an empty last host and is
        // refused.
        for (std::string_view servers = authority;;) {
            const size_t comma = servers.find(',');
            Config one;
            if (auto err = splitHostPort(servers.substr(0, comma), one)) return std::move(*err);
            if (one.host.empty()) return failure("empty host in the list of hosts");
            hosts += (hosts.empty() ? "" : ",") + one.host;
            ports += (ports.empty() ? "" : ",") + one.port;
            if (comma == std::string_view::npos) break;
            servers.remove_prefix(comma + 1);
        }
        cfg.host = std::move(hosts);
        cfg.port = std::move(ports);
    }

    if (path.find_first_not_of('/') == std::string_view::npos) return failure("no database name in the path");
    // The path starts with a slash and holds some other character, so substr(1) is not empty. Only
    // that slash is dropped: "/a/b" names the database a/b.
    auto dbname = decode(path.substr(1), false);
    if (!dbname) return failure("bad percent-encoding in the database name");
    cfg.dbname = std::move(*dbname);

    // Stands when the query names no sslmode. When an option is repeated, the last one wins.
    cfg.sslmode = "require";
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        // The first '=' splits, so a value may contain others; an option without one has an empty
        // value.
        size_t eq = pair.find('=');
        auto key = decode(pair.substr(0, eq), true);
        auto value = decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
        if (!key || !value) return failure("bad percent-encoding in an option");
        if (*key == "sslmode") {
            const std::string& m = *value;
            if (m == "disable") {
                cfg.sslmode = "disable";
                // Mode and root certificates change together, so that a later sslmode leaves no
                // certificates from an earlier verify mode.
                cfg.sslrootcert.clear();
            } else if (m == "allow" || m == "prefer" || m == "require") {
                // Encryption is never optional: a server that declines TLS
                // is refused rather than talked to in the clear.
                cfg.sslmode = "require";
                cfg.sslrootcert.clear();
            } else if (m == "verify-ca" || m == "verify-full") {
                cfg.sslmode = m;
                cfg.sslrootcert = kSystemRootCerts;
            } else {
                return failure("unsupported sslmode \"" + m + "\"");
            }
        } else if (*key == "target_session_attrs") {
            // The service writes: only kinds of server that take writes.
            if (*value != "any" && *value != "read-write" && *value != "primary")
                return failure("unsupported target_session_attrs \"" + *value + "\" (any, read-write or primary)");
            cfg.targetSessionAttrs = *value;
        } else if (*key == "application_name") {
            cfg.applicationName = *value;
        } else if (*key == "connect_timeout") {
            auto n = parseInt(*value);
            if (!n) return failure("connect_timeout is not an integer");
            cfg.connectTimeoutSeconds = *n;
        } else {
            // Refusing unknown names stops a misspelt option from being ignored silently.
            return failure("unsupported option \"" + *key + "\"");
        }
    }
    return cfg;
}

}  // namespace platform::pg
