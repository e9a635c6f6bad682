/*
 * Builds each output line in one buffer and hands it straight to write(2), bypassing stdio;
 * CheckError goes through LogLine, which cuts and stamps the text before the shared line helper
 * sends it out. The snake-case conversion runs two scanners in a fixed order and lowercases last,
 * since both scanners find word borders by their capitals.
 */
#include "pkg/utl/common/common.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

namespace utl::common {
namespace {

// One write(2) per line keeps lines of concurrent requests whole, also when
// the stream is a pipe or a file under a supervisor.
void writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            // A signal that arrives before any byte went out only repeats the write; any other
            // error drops the rest of the line without a report.
            if (errno == EINTR) continue;
            return;
        }
        s.remove_prefix(static_cast<size_t>(n));
    }
}

void line(int fd, std::string_view prefix, std::string_view text) {
    std::string buf;
    buf.reserve(prefix.size() + text.size() + 1);
    buf.append(prefix);
    buf.append(text);
    buf.push_back('\n');
    writeAll(fd, buf);
}

// Length of the rune at s[i] as a regex engine over UTF-8 sees it: a valid
// multi-byte sequence is one character, any other byte is one on its own.
size_t runeLen(std::string_view s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    // A sequence cut off by the end of the text counts as single bytes, which also keeps the loop
    // below inside s.
    if (i + n > s.size()) return 1;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

std::string replaceFirstCap(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    size_t i = 0;
    while (i < s.size()) {
        const size_t l = runeLen(s, i);
        size_t j = i + l;
        // The character before the capital can be anything but a newline, and at least one
        // lowercase letter must follow the capital. In "ABCDef" the first match therefore starts
        // at C, giving "ABC_Def".
        if (s[i] != '\n' && j + 1 < s.size() && upper(s[j]) && lower(s[j + 1])) {
            size_t end = j + 2;
            while (end < s.size() && lower(s[end])) ++end;
            out.append(s.substr(i, l));
            out.push_back('_');
            out.append(s.substr(j, end - j));
            // Matches do not overlap: "AbCdEf" becomes "Ab_CdEf" here because d is already
            // consumed, and replaceAllCap adds the second underscore.
            i = end;
        } else {
            out.append(s.substr(i, l));
            i = j;
        }
    }
    return out;
}

std::string replaceAllCap(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    size_t i = 0;
    while (i < s.size()) {
        if ((lower(s[i]) || digit(s[i])) && i + 1 < s.size() && upper(s[i + 1])) {
            out.push_back(s[i]);
            out.push_back('_');
            out.push_back(s[i + 1]);
            // Skipping the capital loses no match, since only a lowercase letter or digit can
            // start one.
            i += 2;
        } else {
            const size_t l = runeLen(s, i);
            out.append(s.substr(i, l));
            i += l;
        }
    }
    return out;
}

}  // namespace

const Pattern matchFirstCap{&replaceFirstCap};
const Pattern matchAllCap{&replaceAllCap};

void PrintLine(std::string_view text) { line(STDOUT_FILENO, {}, text); }

void ErrorLine(std::string_view text) { line(STDERR_FILENO, {}, text); }

std::string CutForLog(std::string_view text) {
    if (text.size() <= kLogTextLimit) return std::string(text);
    // text[keep] is the first byte left out, so a three-byte character starting at offset 2047
    // moves keep back from 2048 to 2047.
    size_t keep = kLogTextLimit;
    // Never end inside a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    std::string out(text.substr(0, keep));
    out.append("... (cut, ");
    out.append(std::to_string(text.size()));
    out.append(" bytes)");
    return out;
}

void LogLine(std::string_view text) {
    const std::string cut = CutForLog(text);
    // text now views the bytes owned by cut, which has to stay alive until line has copied them.
    text = cut;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char prefix[32];
    size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    line(STDERR_FILENO, std::string_view(prefix, n), text);
}

void CheckError(std::string_view errorText) {
    if (errorText.empty()) return;
    std::string text = "Error occured. ";
    text.append(errorText);
    LogLine(text);
}

std::string GetIP() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        ErrorLine(std::string("Oops: ") + std::strerror(errno));
        std::exit(1);
    }
    std::string found;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const uint32_t host = ntohl(in->sin_addr.s_addr);
        if ((host >> 24) == 127) continue;  // the whole loopback network
        char buf[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) != nullptr) {
            found = buf;
            break;
        }
    }
    freeifaddrs(list);
    return found;
}

std::string ToSnakeCase(std::string_view text) {
    std::string s = matchAllCap.replaceAll(matchFirstCap.replaceAll(text));
    for (char& c : s)
        if (upper(c)) c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace utl::common
