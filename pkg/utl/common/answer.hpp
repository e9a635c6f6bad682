#pragma once
// Writing answers: a record as the JSON body, a refusal with its own
// status, and the bind-error answer of an undecodable request. Stages and
// operations both answer through these.
#include <string>
#include <utility>

#include "pkg/models/answers.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/platform/json/writer.hpp"
#include "pkg/utl/common/common.hpp"

namespace utl::common {

// Answers `status` with what `w` wrote, after noting in the process log each
// non-finite number it had to write as null.
inline void AnswerWritten(platform::http::Context& ctx, int status, platform::json::Writer& w) {
    for (const std::string& note : w.nonFinite()) CheckError(note);
    ctx.answer(status, w.take());
}

// Answers `status` with the JSON form of `value` (found by writeJson).
template <class T>
void Answer(platform::http::Context& ctx, int status, const T& value) {
    platform::json::Writer w;
    writeJson(w, value);
    AnswerWritten(ctx, status, w);
}

// Answers a refusal with its own status.
inline void AnswerException(platform::http::Context& ctx, const models::Exception& e) { Answer(ctx, e.StatusCode, e); }

// Answers what a service operation gave: its refusal with its own status,
// otherwise 200 with the value.
template <class T>
void AnswerOutcome(platform::http::Context& ctx, const models::Exception& ex, const T& value) {
    if (ex.refused()) return AnswerException(ctx, ex);
    Answer(ctx, 200, value);
}
template <class T>
void AnswerOutcome(platform::http::Context& ctx, const std::pair<T, models::Exception>& outcome) {
    AnswerOutcome(ctx, outcome.second, outcome.first);
}

// 400 {"error": <decoder text>}.
inline void AnswerBindError(platform::http::Context& ctx, const std::string& error) {
    platform::json::Writer w;
    w.beginObject();
    w.key("error");
    w.string(error);
    w.endObject();
    ctx.answer(400, w.take());
}

}  // namespace utl::common
