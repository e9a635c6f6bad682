#include "pkg/platform/dotenv/dotenv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_map>

namespace platform::dotenv {
namespace {

// Lines this long cannot be a sensible setting; the whole file is distrusted.
constexpr size_t kMaxLine = size_t{64} * 1024;

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trim(std::string_view s) {
    const size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Index of the quote that closes the one at s[open], or npos. Inside double
// quotes a backslash hides the next character; single quotes know no escapes.
size_t closingQuote(std::string_view s, size_t open) {
    const char q = s[open];
    for (size_t k = open + 1; k < s.size(); ++k) {
        if (q == '"' && s[k] == '\\') {
            ++k;
            continue;
        }
        if (s[k] == q) return k;
    }
    return std::string_view::npos;
}

// Everything before the first '#' that is not between an opening and a
// closing quote. A quote that is never closed is an ordinary character.
std::string_view stripComment(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\'' || c == '"') {
            const size_t j = closingQuote(s, i);
            i = j == std::string_view::npos ? i + 1 : j + 1;
        } else if (c == '#') {
            return s.substr(0, i);
        } else {
            ++i;
        }
    }
    return s;
}

using Vars = std::unordered_map<std::string, std::string>;

// Replaces $NAME and ${NAME} with what NAME got on an earlier line (empty if
// nothing) and resolves backslashes: \$ is always a literal dollar; inside
// double quotes \n and \r are line ends and any other \x is x, while an
// unquoted value keeps its other backslashes.
std::string expand(std::string_view s, bool doubleQuoted, const Vars& vars) {
    std::string out;
    out.reserve(s.size());
    auto lookup = [&](std::string_view name) {
        if (auto it = vars.find(std::string(name)); it != vars.end()) out += it->second;
    };
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\\' && i + 1 < s.size()) {
            const char n = s[i + 1];
            if (n == '$') {
                out.push_back('$');
                i += 2;
            } else if (doubleQuoted) {
                out.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n);
                i += 2;
            } else {
                out.push_back('\\');
                ++i;
            }
            continue;
        }
        if (c == '$') {
            const bool braced = i + 1 < s.size() && s[i + 1] == '{';
            const size_t start = i + (braced ? 2 : 1);
            size_t end = start;
            while (end < s.size() && isNameChar(s[end])) ++end;
            if (end > start && (!braced || (end < s.size() && s[end] == '}'))) {
                lookup(s.substr(start, end - start));
                i = braced ? end + 1 : end;
                continue;
            }
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

// `raw` is the text after the separator, its comment already removed.
std::string parseValue(std::string_view raw, const Vars& vars) {
    const std::string_view v = trim(raw);
    if (v.size() >= 2 && (v[0] == '\'' || v[0] == '"') && closingQuote(v, 0) == v.size() - 1) {
        const std::string_view inner = v.substr(1, v.size() - 2);
        if (v[0] == '\'') return std::string(inner);
        return expand(inner, true, vars);
    }
    return expand(v, false, vars);
}

// Drops a leading `export` keyword; a key that merely begins with those
// letters (EXPORTER, exported_path) keeps them.
std::string_view stripExport(std::string_view key) {
    constexpr std::string_view kw = "export";
    if (key.size() > kw.size() && key.substr(0, kw.size()) == kw && (key[kw.size()] == ' ' || key[kw.size()] == '\t')) {
        return trim(key.substr(kw.size()));
    }
    return key;
}

struct Fd {
    explicit Fd(int d) : fd(d) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

std::optional<std::string> readFile(const std::string& path) {
    // Non-blocking open and the regular-file test keep a FIFO or device
    // named .env from stalling the start.
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (f.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string data;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> parse(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    std::vector<std::pair<std::string, std::string>> result;
    std::unordered_map<std::string, size_t> position;
    Vars vars;

    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() >= kMaxLine) return std::nullopt;

        const std::string_view trimmed = trim(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        const std::string_view t = stripComment(trimmed);

        const size_t eq = t.find('=');
        const size_t colon = t.find(':');
        if (eq == std::string_view::npos && colon == std::string_view::npos) return std::nullopt;
        const size_t sep =
            (colon != std::string_view::npos && (eq == std::string_view::npos || colon < eq)) ? colon : eq;

        const std::string key(stripExport(trim(t.substr(0, sep))));
        std::string value = parseValue(t.substr(sep + 1), vars);
        // No variable can carry an empty name; such a line sets nothing.
        if (key.empty()) continue;

        vars[key] = value;
        if (auto it = position.find(key); it != position.end()) {
            result[it->second].second = std::move(value);
        } else {
            position.emplace(key, result.size());
            result.emplace_back(key, std::move(value));
        }
    }
    return result;
}

void load(const std::string& path) {
    const auto text = readFile(path);
    if (!text) return;
    const auto pairs = parse(*text);
    if (!pairs) return;
    for (const auto& [key, value] : *pairs) {
        // The environment holds C strings: a NUL would silently cut the
        // name or the value, so such an entry is left out.
        if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
        ::setenv(key.c_str(), value.c_str(), 0);
    }
}

}  // namespace platform::dotenv
