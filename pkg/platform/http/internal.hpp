#pragma once
// Helpers shared by the files of this layer only.
#include <string>
#include <string_view>

#include "pkg/platform/http/http.hpp"

#include "pkg/platform/http/urlencoded.hpp"

namespace platform::http::detail {

bool iequals(std::string_view a, std::string_view b);
// Percent-decoding is shared with the body decoders.
using platform::http::percentDecode;
// 1xx, 204 and 304 answers carry no body.
inline bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Where a Context sends a streamed answer: the connection that read its
// request. Each call is made at most once per step, in order (begin, then
// writes, then end), from the coroutine serving the request; false means
// the answer cannot go on.
class StreamSink {
public:
    virtual bool begin(Context& ctx) = 0;
    virtual bool write(std::string_view piece) = 0;
    virtual bool end() = 0;

protected:
    ~StreamSink() = default;
};

// What the server reads and sets on a Context beyond its public face.
struct ContextAccess {
    static void attach(Context& ctx, StreamSink* sink) { ctx.sink_ = sink; }
    static void tellStopping(Context& ctx, const std::atomic<bool>* stopping) { ctx.stopping_ = stopping; }
    static bool streaming(const Context& ctx) { return ctx.streaming_; }
    // Begun and not ended by endStream.
    static bool unfinished(const Context& ctx) { return ctx.streaming_ && !ctx.streamEnded_; }
    // What a run of the stage list starts from, kept to run it again.
    struct Start {
        Fields headers;
        std::map<std::string, std::any, std::less<>> values;
    };
    static Start start(const Context& ctx) { return {ctx.resHeaders_, ctx.values_}; }
    // Back to `from`, unanswered, for another run of the matched route.
    static void restart(Context& ctx, Start from) {
        ctx.status_ = 200;
        ctx.body_.clear();
        ctx.ended_ = false;
        ctx.resHeaders_ = std::move(from.headers);
        ctx.values_ = std::move(from.values);
        ctx.beforeAnswer_ = nullptr;
        ctx.headersBeforeCheck_.clear();
    }
    // For a stage list that ended without answering: its check still
    // decides, and may answer in place of the empty 200.
    static void settle(Context& ctx) { static_cast<void>(ctx.settle()); }
};

}  // namespace platform::http::detail
