/*
 * Sends a request to a loopback port, gathers the bytes that come back and turns them into an
 * HttpResponse. http() appends every read to one buffer and hands the whole buffer to parseAnswer,
 * which starts again from the first byte and gives nullopt until the answer is complete, so no
 * parser state is kept between reads. rawExchange skips both building and parsing; its capture can
 * go to parseHttpResponse afterwards. JSON answers from ports where answersChecked holds also go
 * through validateAnswer, and a mismatch marks the test as failed but still returns the answer.
 * Failed connections and malformed answers are thrown.
 */
#pragma once
// A small HTTP/1.1 client for the tests, and the JSON helpers its answers
// need (see harness.hpp for the overview).
#include "support/document_check.hpp"
#include "support/harness_base.hpp"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace harness {

// ---------------------------------------------------------------- HTTP

struct HttpResponse {
    int status = 0;
    std::string reason;
    // A header sent twice stays as two entries; headerValues gives both, header only the first.
    Headers headers;   // in arrival order, names as sent
    std::string body;  // de-chunked

    bool hasHeader(std::string_view name) const {
        return std::any_of(headers.begin(), headers.end(),
                           [&](const auto& h) { return detail::iequals(h.first, name); });
    }
    // First value of the header, "" when absent.
    std::string header(std::string_view name) const {
        // A header sent with an empty value also gives "", so hasHeader is needed to tell it from
        // an absent one.
        for (const auto& [k, v] : headers)
            if (detail::iequals(k, name)) return v;
        return "";
    }
    std::vector<std::string> headerValues(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& [k, v] : headers)
            if (detail::iequals(k, name)) out.push_back(v);
        return out;
    }
    rapidjson::Document json() const;
};

// Throws on empty text and on anything but whitespace after the first value. The document keeps
// its own copies of the strings, so it may outlive `text`.
inline rapidjson::Document parseJson(std::string_view text) {
    rapidjson::Document d;
    // Full precision rounds decimals to the nearest double; the default parser may be off in the
    // last digits, which would upset exact comparisons.
    d.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    if (d.HasParseError())
        throw detail::failure(std::string("invalid JSON (") + rapidjson::GetParseError_En(d.GetParseError()) + " at " +
                              std::to_string(d.GetErrorOffset()) + "): " + std::string(text));
    return d;
}

inline rapidjson::Document HttpResponse::json() const { return parseJson(body); }

inline std::string jsonText(const rapidjson::Value& v) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    v.Accept(w);
    return std::string(buf.GetString(), buf.GetSize());
}

inline std::pair<std::string, std::string> bearer(std::string_view token) {
    return {"Authorization", "Bearer " + std::string(token)};
}

namespace detail {

// The first complete answer at the start of `buf`, or nullopt while more
// bytes are needed. With `eof`, a body without framing ends at the end of
// the buffer. Throws on an answer that cannot be HTTP.
inline std::optional<HttpResponse> parseAnswer(std::string_view buf, bool headRequest, bool eof) {
    auto headEnd = buf.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
        if (eof) throw failure("incomplete HTTP head: " + std::string(buf.substr(0, 500)));
        return std::nullopt;
    }
    HttpResponse r;
    std::string_view head = buf.substr(0, headEnd);
    auto lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    // The shortest line accepted is 12 characters, as in "HTTP/1.1 200": the space is at index 8,
    // the status at 9 to 11, and a reason, if present, starts at 13.
    if (statusLine.substr(0, 5) != "HTTP/" || statusLine.size() < 12 || statusLine[8] != ' ')
        throw failure("not an HTTP status line: " + std::string(statusLine));
    r.status = std::stoi(std::string(statusLine.substr(9, 3)));
    r.reason = statusLine.size() > 13 ? std::string(statusLine.substr(13)) : "";
    // lineEnd is the end of the line before the next header. It becomes npos on the last header,
    // or at once when the head is only a status line.
    while (lineEnd != std::string_view::npos) {
        size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string_view line =
            head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) throw failure("bad header line: " + std::string(line));
        r.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    std::string_view rest = buf.substr(headEnd + 4);
    // These answers have no body whatever their headers say, so this must come before the framing
    // checks: a HEAD answer with Content-Length: 10 would otherwise wait for bytes that never
    // come. A 1xx answer is returned like a final one.
    if (headRequest || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
    // Checked before Content-Length because chunked framing takes precedence when both are
    // present.
    if (lower(r.header("Transfer-Encoding")).find("chunked") != std::string::npos) {
        size_t pos = 0;
        for (;;) {
            auto sizeEnd = rest.find("\r\n", pos);
            if (sizeEnd == std::string_view::npos) break;
            // Sizes are hex, and stoul stops at a ";", so chunk extensions are ignored. For
            // "5\r\nhello\r\n0\r\n\r\n", sizeEnd is 1 and the data starts at 3; pos then moves to
            // 1 + 2 + 5 + 2 = 10, where the size is 0 and the body ends.
            size_t size = std::stoul(std::string(rest.substr(pos, sizeEnd - pos)), nullptr, 16);
            if (size == 0) {
                // Trailers, if any, end with an empty line.
                if (rest.find("\r\n", sizeEnd + 2) == std::string_view::npos) break;
                return r;
            }
            // Waits for the whole chunk and its closing line break. The partly built body is
            // dropped with `r` and rebuilt on the next call.
            if (rest.size() < sizeEnd + 2 + size + 2) break;
            r.body.append(rest.substr(sizeEnd + 2, size));
            pos = sizeEnd + 2 + size + 2;
        }
        // With `eof`, no path returns nullopt: an incomplete answer throws. parseHttpResponse
        // depends on this when it dereferences the result unchecked.
        if (eof) throw failure("incomplete chunked body");
        return std::nullopt;
    }
    if (r.hasHeader("Content-Length")) {
        size_t length = std::stoul(r.header("Content-Length"));
        if (rest.size() < length) {
            if (eof) throw failure("body shorter than Content-Length");
            return std::nullopt;
        }
        // Bytes beyond the stated length are left out.
        r.body = std::string(rest.substr(0, length));
        return r;
    }
    // Without framing only the close of the connection marks the end of the body.
    if (!eof) return std::nullopt;
    r.body = std::string(rest);
    return r;
}

}  // namespace detail

// Reads the first answer of a raw capture (see rawExchange); throws when the
// capture holds no complete answer.
inline HttpResponse parseHttpResponse(std::string_view raw) { return *detail::parseAnswer(raw, false, true); }

// Caller headers replace the defaults of the same name, compared without regard to case. `timeout`
// covers connecting, sending and reading together, not each of them.
inline HttpResponse http(int port, std::string_view method, std::string_view path, std::string_view body = "",
                         const Headers& headers = {}, Millis timeout = Millis(10000)) {
    auto given = [&](std::string_view name) {
        return std::any_of(headers.begin(), headers.end(),
                           [&](const auto& h) { return detail::iequals(h.first, name); });
    };
    std::string req;
    req.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    if (!given("Host")) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() && !given("Content-Type")) req += "Content-Type: application/json\r\n";
    bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
    // POST, PUT and PATCH state a length of 0 even without a body, while a GET without one sends
    // no length. If the caller gives either framing header, nothing is added, so a test can send
    // framing that disagrees with the body.
    if ((!body.empty() || bodyMethod) && !given("Content-Length") && !given("Transfer-Encoding"))
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Asks the server to close afterwards; an answer without framing would otherwise be complete
    // only at the timeout.
    if (!given("Connection")) req += "Connection: close\r\n";
    req += "\r\n";
    req.append(body);

    auto deadline = detail::Clock::now() + timeout;
    std::string where = std::string(method) + " " + std::string(path) + " on port " + std::to_string(port);
    detail::Fd s = detail::connectLoopback(port, deadline);
    if (s.fd < 0) throw detail::failure("cannot connect for " + where);
    // A server may answer and close before taking the whole body; what it
    // answered still counts, so a failed send is not an error by itself.
    detail::sendAll(s.fd, req, deadline);
    std::string buf;
    bool head = method == "HEAD";
    for (;;) {
        auto got = detail::readSome(s.fd, buf, deadline);
        if (got == detail::ReadResult::Timeout)
            throw detail::failure("no complete answer within the timeout for " + where +
                                  "; got: " + buf.substr(0, 500));
        bool eof = got == detail::ReadResult::Eof;
        if (eof && buf.empty()) throw detail::failure("connection closed without an answer for " + where);
        // Tried after each read, so a complete answer returns without waiting for the close. At
        // the end of the stream it is tried once more with eof set, which either completes the
        // answer or throws.
        if (auto r = detail::parseAnswer(buf, head, eof)) {
            // The prefix test also accepts parameters, as in "application/json; charset=utf-8".
            if (!head && !r->body.empty() &&
                detail::lower(r->header("Content-Type")).rfind("application/json", 0) == 0 &&
                detail::answersChecked(port)) {
                std::string mismatch = validateAnswer(method, path, r->status, r->body);
                if (!mismatch.empty())
                    ADD_FAILURE() << "the answer to " << where << " does not match the API document: " << mismatch
                                  << "\nstatus " << r->status << ", body: " << r->body.substr(0, 1000);
            }
            return *r;
        }
    }
}

// Sends `bytes` verbatim and answers all bytes received until the server
// closes the connection or `timeout` passes.
inline std::string rawExchange(int port, std::string_view bytes, Millis timeout = Millis(3000)) {
    auto deadline = detail::Clock::now() + timeout;
    detail::Fd s = detail::connectLoopback(port, deadline);
    if (s.fd < 0) throw detail::failure("cannot connect to port " + std::to_string(port));
    detail::sendAll(s.fd, bytes, deadline);
    std::string buf;
    // readSome does the appending, so the loop needs no body. A timeout is no error here: what has
    // arrived by then is returned, possibly "".
    while (detail::readSome(s.fd, buf, deadline) == detail::ReadResult::Data) {
    }
    return buf;
}

}  // namespace harness
