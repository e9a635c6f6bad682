#include "pkg/controllers/controllers.hpp"

namespace controllers {

void AnswerBindError(platform::http::Context& ctx, const std::string& error) {
    platform::json::Writer w;
    w.beginObject();
    w.key("error");
    w.string(error);
    w.endObject();
    ctx.answer(400, w.take());
}

}  // namespace controllers
