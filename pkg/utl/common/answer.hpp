#pragma once
// Writing answers: a record as the JSON body, a refusal with its own
// status, and the bind-error answer of an undecodable request. Stages and
// operations both answer through these.
#include <string>

#include "pkg/models/answers.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/platform/json/writer.hpp"

namespace utl::common {

// Answers `status` with the JSON form of `value` (found by writeJson).
template <class T>
void Answer(platform::http::Context& ctx, int status, const T& value) {
    platform::json::Writer w;
    writeJson(w, value);
    ctx.answer(status, w.take());
}

// Answers a refusal with its own status.
inline void AnswerException(platform::http::Context& ctx, const models::Exception& e) { Answer(ctx, e.StatusCode, e); }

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
