/*
 * Builds the status line and header of an answer by appending to the caller's string.
 * serializeHead checks the status and each header of the context, copies the headers that pass,
 * then adds the framing fields itself. The body is not copied: the caller gets a view of it, so
 * the context must stay unchanged while that view is in use.
 */
#include "pkg/platform/http/answer_head.hpp"

#include <cstddef>
#include <stdexcept>

#include <boost/beast/http/status.hpp>

#include "pkg/platform/http/internal.hpp"

namespace platform::http::detail {

namespace bhttp = boost::beast::http;

namespace {

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Refuses CR and LF, so a value cannot start a header line of its own. Bytes from 0x80 up pass; as
// signed chars they would be negative and fail the test against 0x20.
bool validFieldValue(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

void appendNumber(std::string& out, size_t v) {
    // 20 digits hold the largest 64-bit value. They come out lowest first (305 gives 5, 0, 3),
    // hence the second loop backwards; the do-while makes 0 come out as "0".
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) out.push_back(digits[--n]);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

}  // namespace

void appendStatusLine(std::string& out, unsigned version, int status) {
    out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    appendNumber(out, static_cast<size_t>(status));
    out.push_back(' ');
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    out.append(reason.data(), reason.size());
    out.append("\r\n");
}

void serializeHead(const Context& ctx, unsigned version, bool keepAlive, bool head, std::string& out,
                   std::string_view& body, Framing framing) {
    int status = ctx.status();
    if (status < 100 || status > 999) throw std::runtime_error("invalid status " + std::to_string(status));
    out.clear();
    appendStatusLine(out, version, status);
    for (const auto& [name, value] : ctx.responseHeaders()) {
        if (!isToken(name) || !validFieldValue(value)) throw std::runtime_error("invalid response header " + name);
        if (iequals(name, "Content-Length") || iequals(name, "Connection") || iequals(name, "Transfer-Encoding"))
            continue;  // framing is the server's business
        appendField(out, name, value);
    }
    body = {};
    if (bodyAllowed(status)) {
        if (framing == Framing::length) {
            out.append("Content-Length: ");
            appendNumber(out, ctx.body().size());
            out.append("\r\n");
            // An answer to HEAD tells the length of the body but leaves the view empty.
            if (!head) body = ctx.body();
        } else if (framing == Framing::chunked) {
            out.append("Transfer-Encoding: chunked\r\n");
        }
    }
    // HTTP/1.1 keeps a connection open unless told otherwise and 1.0 closes it, so the field is
    // written only where the answer departs from that default.
    if (version == 10 && keepAlive) out.append("Connection: keep-alive\r\n");
    if (version != 10 && !keepAlive) out.append("Connection: close\r\n");
    out.append("\r\n");
}

}  // namespace platform::http::detail
