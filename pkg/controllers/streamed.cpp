/*
 * Sends an operation's output either whole or as a stream, decided at the first piece. Pieces go
 * out as they arrive, and end() then settles what they left open, guided by three flags: answered
 * whole, streaming, and reader gone.
 */
#include "pkg/controllers/streamed.hpp"

#include <stdexcept>
#include <string>

#include "pkg/respond/respond.hpp"

namespace controllers {

bool StreamedAnswer::piece(std::string_view text, bool last) {
    if (gone_) return false;
    // A first piece "[]" marked last is answered here at once; "[1," followed by "2]" takes the
    // streaming path below.
    if (!streaming_ && !whole_ && last) {
        if (!start_) {
            ctx_.answer(200, std::string(text));
        } else {
            // Headers must be set before beginStream sends them.
            start_(ctx_);
            if (ctx_.beginStream(200)) static_cast<void>(ctx_.write(text) && ctx_.endStream());
        }
        whole_ = true;
        return true;
    }
    if (!streaming_) {
        streaming_ = true;
        if (start_) start_(ctx_);
        else ctx_.setHeader("Content-Type", "application/json; charset=utf-8");
        gone_ = !ctx_.beginStream(200);
    }
    gone_ = gone_ || !ctx_.write(text);
    return !gone_;
}

void StreamedAnswer::end(const models::Exception* refusal) {
    if (whole_) return;
    if (!streaming_) {
        if (!refusal) return;
        // Another answer is likely to find the places as full a moment later.
        if (refusal->code() == models::Code::TooManyRequests) ctx_.setHeader("Retry-After", "1");
        return respond::AnswerRefusal(ctx_, *refusal);
    }
    if (gone_) return;  // the reader left: the connection closes, nothing more to say
    // Status 200 has already gone out, so the refusal can't be answered any more.
    if (refusal)
        throw std::runtime_error("the answer failed after its first bytes: " + std::string(refusal->message()));
    static_cast<void>(ctx_.endStream());
}

}  // namespace controllers
