#pragma once
// What every controller shares: decoding a request record with the
// bind-error answer, the answer helpers, the caller identity the bearer
// guard left on the request, and the listing parameters of the paged lists.
#include <any>
#include <optional>
#include <string>

#include "pkg/models/answers.hpp"
#include "pkg/models/filtered.hpp"
#include "pkg/platform/bind/bind.hpp"
#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/respond/respond.hpp"

namespace controllers {

using respond::Answer;
using respond::AnswerBindError;
using respond::AnswerOutcome;
using respond::AnswerRefusal;

// Decodes the body into `record` by content type; on failure answers the
// bind error and returns false.
template <class R>
bool Bind(platform::http::Context& ctx, R& record) {
    const auto& req = ctx.request();
    platform::bind::Input in{req.method, req.header("Content-Type"), req.body, req.rawQuery};
    if (auto err = platform::bind::decode(in, record)) {
        AnswerBindError(ctx, *err);
        return false;
    }
    return true;
}

// The caller stored by the bearer guard; an empty id when absent.
inline models::Auth Caller(const platform::http::Context& ctx) {
    if (const std::any* v = ctx.value("auth"))
        if (const auto* a = std::any_cast<models::Auth>(v)) return *a;
    return {};
}

// The listing parameters of a paged list, read from the query string (first
// value of each key): `page` and `rpp` as signed 64-bit integers (an optional
// sign and decimal digits only, anything else 0, out-of-range values held at
// the nearest bound), `sortBy` normalised into one ordering term, `embed`
// unchanged. TotalRecords is 0; the service fills in the defaults.
models::Params ReadParams(const platform::http::Context& ctx);

// What a query value read as an instant holds: no instant when the key is
// absent or empty; `malformed` (and no instant) when the value is not an
// RFC 3339 instant the database can hold.
struct [[nodiscard]] QueriedInstant {
    std::optional<platform::clock::Time> instant;
    bool malformed = false;
};
QueriedInstant QueryInstant(const platform::http::Context& ctx, const char* key);

}  // namespace controllers
