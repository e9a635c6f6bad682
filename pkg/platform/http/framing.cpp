/*
 * Three independent, stateless checks on a request header, each answering true when the request is
 * to be refused. Two read the parsed fields; obsFold needs the raw header text, since a folded
 * line no longer shows once joined.
 */
#include "pkg/platform/http/framing.hpp"

#include <cstddef>

#include "pkg/platform/http/internal.hpp"

namespace platform::http::detail {

namespace bhttp = boost::beast::http;

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool ambiguousFraming(const bhttp::fields& fields) {
    size_t te = 0, cl = 0;
    std::string_view teValue;
    for (const auto& f : fields) {
        if (f.name() == bhttp::field::transfer_encoding) {
            ++te;
            teValue = std::string_view(f.value().data(), f.value().size());
        } else if (f.name() == bhttp::field::content_length) {
            ++cl;
            std::string_view v = trim(std::string_view(f.value().data(), f.value().size()));
            // Refuses an empty value, a sign as in "+5" and a list as in "5, 5".
            if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return true;
        }
    }
    // Repeats are refused even when their values agree.
    if (cl > 1 || te > 1) return true;
    // A coding list such as "gzip, chunked" is refused too, as is a length next to chunked.
    if (te == 1 && (cl > 0 || !iequals(trim(teValue), "chunked"))) return true;
    return false;
}

bool obsFold(std::string_view head) {
    for (size_t i = head.find('\n'); i != std::string_view::npos; i = head.find('\n', i + 1))
        if (i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t')) return true;
    return false;
}

bool badHost(const bhttp::request_header<>& msg) {
    size_t hosts = msg.count(bhttp::field::host);
    // Beast writes the version as major * 10 + minor, so 11 is HTTP/1.1.
    return hosts > 1 || (msg.version() >= 11 && hosts == 0);
}

}  // namespace platform::http::detail
