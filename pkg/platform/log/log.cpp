/*
 * Builds console lines for standard output and standard error and writes each from a single
 * buffer. Log lines pass through a length cut and get a local time prefix first, while PrintLine
 * and ErrorLine send their text as it is.
 */
#include "pkg/platform/log/log.hpp"

#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace platform::log {
namespace {

// One write(2) per line keeps lines of concurrent requests whole, also when
// the stream is a pipe or a file under a supervisor.
void writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            // An interrupted call wrote nothing, so it is repeated; another error drops the rest
            // of the line, as there is nowhere to report it.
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

}  // namespace

void PrintLine(std::string_view text) { line(STDOUT_FILENO, {}, text); }

void ErrorLine(std::string_view text) { line(STDERR_FILENO, {}, text); }

std::string CutForLog(std::string_view text) {
    if (text.size() <= kLogTextLimit) return std::string(text);
    // text[keep] is the first byte left out. If a two-byte character fills bytes 2047 and 2048,
    // keep drops to 2047 and the whole character goes.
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
    // text now views cut, which must live until line() returns.
    text = cut;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char prefix[32];
    size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    line(STDERR_FILENO, std::string_view(prefix, n), text);
}

void LogError(std::string_view errorText) {
    if (errorText.empty()) return;
    std::string text = "Error occured. ";
    text.append(errorText);
    LogLine(text);
}

}  // namespace platform::log
