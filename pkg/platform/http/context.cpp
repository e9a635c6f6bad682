/*
 * Carries a request from its target to its finished answer. makeContext splits the target into
 * path and query, and the context then collects headers until answer, answerEmpty or beginStream
 * ends it. Each of these three first goes through settle, which runs a pending check that may
 * answer in their place. Once ended_ is set, later answers and header changes are ignored; only a
 * stream goes on, through write and endStream, to the sink or, without one, into body_.
 */
#include <algorithm>
#include <cctype>
#include <functional>
#include <utility>

#include "pkg/platform/http/http.hpp"
#include "pkg/platform/http/internal.hpp"
#include "pkg/platform/text/text.hpp"

namespace platform::http {

namespace detail {

// Header names are ASCII tokens: fold only A-Z, whatever the locale.
bool iequals(std::string_view a, std::string_view b) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && fold(a[i]) != fold(b[i])) return false;
    return true;
}

}  // namespace detail

// The first match wins. A missing header and an empty one both give an empty view, and the view
// points into this request.
std::string_view Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (detail::iequals(k, name)) return v;
    return {};
}

bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
    path.clear();
    rawQuery.clear();
    std::string_view rest = target;
    if (rest == "*") {
        path.push_back('*');
        return true;
    }
    if (rest.empty() || rest.front() != '/') {
        // absolute-form: scheme "://" authority [path]
        size_t sep = rest.find("://");
        bool schemeOk = sep != std::string_view::npos && sep > 0 && std::isalpha(static_cast<unsigned char>(rest[0]));
        for (size_t i = 0; schemeOk && i < sep; ++i) {
            unsigned char c = static_cast<unsigned char>(rest[i]);
            schemeOk = std::isalnum(c) || c == '+' || c == '-' || c == '.';
        }
        // "host:443" is accepted and leaves the path empty; "a/b" is refused.
        if (!schemeOk) {
            // authority-form (CONNECT host:port) carries no path.
            return rest.find_first_of("/?") == std::string_view::npos && !rest.empty();
        }
        rest.remove_prefix(sep + 3);
        size_t p = rest.find_first_of("/?");
        if (p == std::string_view::npos) {
            path.push_back('/');
            return true;
        }
        rest.remove_prefix(p);
        if (rest.front() == '?') {
            path.push_back('/');
            rawQuery = std::string(rest.substr(1));
            return true;
        }
    }
    // Split before decoding, so that an escaped "?" (%3F) stays part of the path instead of
    // starting the query.
    size_t q = rest.find('?');
    std::string_view rawPath = rest.substr(0, q);
    if (q != std::string_view::npos) rawQuery = std::string(rest.substr(q + 1));
    return detail::percentDecode(rawPath, false, path);
}

// Every answer the server writes carries a few headers (CORS, type).
Context::Context(Request req) : req_(std::move(req)) { resHeaders_.reserve(8); }

std::string_view Context::param(std::string_view name) const {
    for (const auto& [k, v] : params_)
        if (k == name) return v;
    return {};
}

// Gives the value of the first pair that matches and decodes; returning false from the callback
// ends the walk. k and v are declared outside it so that their buffers are reused from pair to
// pair.
std::string Context::query(std::string_view key) const {
    std::string k, v, found;
    forEachPair(req_.rawQuery, [&](std::string_view rawKey, std::string_view rawValue) {
        // Pairs with a bad escape are skipped, not refused.
        if (!percentDecode(rawKey, true, k) || k != key || !percentDecode(rawValue, true, v)) return true;
        found = text::StoredForm(v);
        return false;
    });
    return found;
}

// Replaces every header of that name, whatever its case, so one value remains.
void Context::setHeader(std::string name, std::string value) {
    if (ended_) return;
    std::erase_if(resHeaders_, [&](const auto& h) { return detail::iequals(h.first, name); });
    resHeaders_.emplace_back(std::move(name), std::move(value));
}

// Keeps a copy of the headers as they are now: if the check refuses, its answer starts from these
// and not from what the handler adds later. A second call replaces both the check and the copy.
void Context::beforeAnswer(std::function<void()> check) {
    beforeAnswer_ = std::move(check);
    headersBeforeCheck_ = resHeaders_;
}

// True when the caller may go on with its own answer. False means the answer has already ended,
// either earlier or by the check just run.
bool Context::settle() {
    if (!beforeAnswer_) return !ended_;
    // Taken out first: the check answers a refusal through answer itself.
    std::function<void()> check = std::exchange(beforeAnswer_, nullptr);
    // The handler's headers are set aside while the check runs. If it answers, they are dropped
    // with the handler's answer; if not, they are put back.
    Fields meant = std::exchange(resHeaders_, std::move(headersBeforeCheck_));
    headersBeforeCheck_.clear();
    check();
    if (ended_) return false;
    resHeaders_ = std::move(meant);
    return true;
}

void Context::answer(int status, std::string jsonBody) {
    // The first answer wins. One given by the check passes here too, as beforeAnswer_ is empty by
    // then, and the outer call then finds settle false and drops its own status and body.
    if (ended_ || !settle()) return;
    status_ = status;
    if (std::none_of(resHeaders_.begin(), resHeaders_.end(),
                     [](const auto& h) { return detail::iequals(h.first, "Content-Type"); }))
        resHeaders_.emplace_back("Content-Type", "application/json; charset=utf-8");
    if (detail::bodyAllowed(status)) body_ = std::move(jsonBody);
    else body_.clear();
    ended_ = true;
}

void Context::answerEmpty(int status) {
    if (ended_ || !settle()) return;
    status_ = status;
    body_.clear();
    ended_ = true;
}

bool Context::beginStream(int status) {
    if (ended_ || !settle()) return false;
    status_ = status;
    body_.clear();
    // Set before the sink begins, so even when it refuses, no other answer can follow.
    ended_ = true;
    streaming_ = true;
    if (sink_ && !sink_->begin(*this)) {
        streamStopped_ = true;
        return false;
    }
    return true;
}

bool Context::write(std::string_view piece) {
    if (!streaming_ || streamEnded_ || streamStopped_) return false;
    if (!sink_) {
        if (!detail::bodyAllowed(status_)) return false;
        body_.append(piece);
        return true;
    }
    // An empty chunk would end the body.
    if (piece.empty()) return true;
    if (!sink_->write(piece)) {
        streamStopped_ = true;
        return false;
    }
    // Counts only bytes the sink accepted; pieces gathered in body_ are not included.
    streamed_ += piece.size();
    return true;
}

// Only the first call can return true; a repeated one does not reach the sink again.
bool Context::endStream() {
    if (!streaming_ || streamEnded_) return false;
    streamEnded_ = true;
    // The connection knows whether what it sent is still whole.
    return !sink_ || sink_->end();
}

void Context::set(std::string key, std::any value) { values_.insert_or_assign(std::move(key), std::move(value)); }

const std::any* Context::value(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

std::string_view Context::responseHeader(std::string_view name) const {
    for (const auto& [k, v] : resHeaders_)
        if (detail::iequals(k, name)) return v;
    return {};
}

Context makeContext(Request req) {
    // A path the caller has already set is kept along with its query. If the target does not
    // split, the path stays empty and the context is still made.
    if (req.path.empty() && !req.target.empty()) {
        std::string path, query;
        if (splitTarget(req.target, path, query)) {
            req.path = std::move(path);
            req.rawQuery = std::move(query);
        }
    }
    return Context(std::move(req));
}

}  // namespace platform::http
