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

// What `w` wrote, after noting in the process log each non-finite number it
// had to write as null.
inline std::string Written(platform::json::Writer& w) {
    for (const std::string& note : w.nonFinite()) platform::log::LogError(note);
    return w.take();
}

// Answers `status` with what `w` wrote (see Written).
inline void AnswerWritten(platform::http::Context& ctx, int status, platform::json::Writer& w) {
    ctx.answer(status, Written(w));
}

// The JSON form of `value` (found by writeJson), as Answer sends it.
template <class T>
std::string JsonOf(const T& value) {
    platform::json::Writer w;
    writeJson(w, value);
    return Written(w);
}

// Answers `status` with the JSON form of `value`.
template <class T>
void Answer(platform::http::Context& ctx, int status, const T& value) {
    ctx.answer(status, JsonOf(value));
}

// Answers a refusal with its own status.
inline void AnswerRefusal(platform::http::Context& ctx, const models::Exception& e) {
    if (e.retryAfter() > 0) ctx.setHeader("Retry-After", std::to_string(e.retryAfter()));
    Answer(ctx, e.status(), e);
}

// Answers what a service operation gave: its refusal with its own status,
// otherwise 200 with the value.
template <class T>
void AnswerOutcome(platform::http::Context& ctx, const models::Outcome<T>& outcome) {
    if (outcome.refused()) return AnswerRefusal(ctx, outcome.refusal());
    Answer(ctx, 200, outcome.value());
}

// The body of the bind-error answer: {"error": <decoder text>}.
inline std::string BindErrorJson(const std::string& error) {
    platform::json::Writer w;
    w.beginObject();
    w.key("error");
    w.string(error);
    w.endObject();
    return w.take();
}

// 400 with BindErrorJson.
inline void AnswerBindError(platform::http::Context& ctx, const std::string& error) {
    ctx.answer(400, BindErrorJson(error));
}

}  // namespace respond
