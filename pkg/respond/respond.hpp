#pragma once
// Writing answers, for the request stages and the controllers alike: a
// record as the JSON body, a refusal with its own status, an operation's
// outcome, and the bind-error answer of an undecodable request.
#include <string>

#include "pkg/models/answers.hpp"
#include "pkg/models/outcome.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/platform/json/writer.hpp"
#include "pkg/platform/log/log.hpp"

namespace respond {

// Answers `status` with what `w` wrote, after noting in the process log each
// non-finite number it had to write as null.
inline void AnswerWritten(platform::http::Context& ctx, int status, platform::json::Writer& w) {
    for (const std::string& note : w.nonFinite()) platform::log::LogError(note);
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
inline void AnswerRefusal(platform::http::Context& ctx, const models::Exception& e) { Answer(ctx, e.StatusCode, e); }

// Answers what a service operation gave: its refusal with its own status,
// otherwise 200 with the value.
template <class T>
void AnswerOutcome(platform::http::Context& ctx, const models::Outcome<T>& outcome) {
    if (outcome.refused()) return AnswerRefusal(ctx, outcome.refusal());
    Answer(ctx, 200, outcome.value());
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

}  // namespace respond
