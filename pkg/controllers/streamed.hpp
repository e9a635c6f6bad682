#pragma once
// An answer an operation writes in pieces as it reads them (the lists, the
// export): a single last piece goes out whole, as any answer; more pieces
// go out as a streamed answer. Once its first bytes have gone out a failure
// can only cut it, so the client never takes a fragment for the whole.
#include <functional>
#include <string>
#include <string_view>

#include "pkg/models/answers.hpp"
#include "pkg/models/outcome.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/services/streams.hpp"

namespace controllers {

class StreamedAnswer {
public:
    // `start` sets the headers of a streamed answer (Content-Type first of
    // all) just before it begins; none: a JSON answer.
    explicit StreamedAnswer(platform::http::Context& ctx, std::function<void(platform::http::Context&)> start = {})
        : ctx_(ctx), start_(std::move(start)) {}

    // What the operation writes with (services::EmitPiece); false once the
    // reader has gone.
    bool piece(std::string_view text, bool last);
    services::EmitPiece emitter() {
        return [this](std::string_view text, bool last) { return piece(text, last); };
    }
    // After the operation, with what it answered: answers its refusal when
    // nothing went out yet (429001 with Retry-After), ends the streamed
    // answer, or cuts it (throws) when it was refused part-way.
    template <class T>
    void finish(const models::Outcome<T>& outcome) {
        end(outcome.refused() ? &outcome.refusal() : nullptr);
    }

private:
    // `refusal` is null when the operation finished.
    void end(const models::Exception* refusal);

    platform::http::Context& ctx_;
    std::function<void(platform::http::Context&)> start_;
    bool whole_ = false, streaming_ = false, gone_ = false;
};

}  // namespace controllers
