#pragma once
// What every controller shares: decoding a request record with the
// bind-error answer, writing a record as the JSON answer, the caller
// identity the bearer guard left on the request, and the listing parameters
// of the paged lists.
#include <any>
#include <string>

#include "pkg/models/answers.hpp"
#include "pkg/models/filtered.hpp"
#include "pkg/platform/bind/bind.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/platform/json/writer.hpp"
#include "pkg/utl/common/answer.hpp"

namespace controllers {

using utl::common::Answer;
using utl::common::AnswerBindError;
using utl::common::AnswerException;
using utl::common::AnswerOutcome;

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

// Decodes the body as JSON whatever the content type says.
template <class R>
bool BindJSON(platform::http::Context& ctx, R& record) {
    if (auto err = platform::bind::decodeJSON(ctx.request().body, record)) {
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

// A new list answer holding the parameters as read and no items.
template <class T>
models::FilteredResponse<T> FilteredResponse(const platform::http::Context& ctx) {
    return {{}, ReadParams(ctx)};
}

}  // namespace controllers
