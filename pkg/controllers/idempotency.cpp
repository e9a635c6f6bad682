#include "pkg/controllers/idempotency.hpp"

#include <strings.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/controllers/controllers.hpp"
#include "pkg/services/handover.hpp"

namespace controllers {
namespace {

using services::StoredAnswer;

void Replay(platform::http::Context& ctx, const StoredAnswer& a) {
    if (!a.ContentType.empty()) ctx.setHeader("Content-Type", a.ContentType);
    ctx.answer(a.Status, a.Body);
}

// The header's value; nullopt when the request has none.
std::optional<std::string> KeyOf(const platform::http::Request& req) {
    for (const auto& [name, value] : req.headers)
        if (name.size() == 15 && strncasecmp(name.c_str(), "Idempotency-Key", 15) == 0) return value;
    return std::nullopt;
}

void Stage(const services::IdempotencyService& keys, const KeyedWrite& write, platform::http::Context& ctx) {
    const auto& req = ctx.request();
    const auto key = KeyOf(req);
    if (!key) {
        // Replay answers through the context, which settles the guard first.
        return Replay(ctx, write(ctx, nullptr));
    }

    // The write's transaction is handed over here instead of committed.
    services::Handover handover;

    if (!services::ValidIdempotencyKey(*key)) return AnswerRefusal(ctx, models::errors::InvalidIdempotencyKey);
    const std::string userId = Caller(ctx).Id;
    const std::string fingerprint =
        services::RequestFingerprint(req.method, req.path, req.header("Content-Type"), req.body, req.rawQuery);

    // A repeat of a finished request: its answer, and nothing else.
    auto answerStored = [&](const services::KeyRecord& r) {
        if (r.Fingerprint != fingerprint) return AnswerRefusal(ctx, models::errors::IdempotencyKeyReused);
        Replay(ctx, r.Answer);
    };
    const auto found = keys.Find(userId, *key);
    if (found.refused()) return AnswerRefusal(ctx, found.refusal());
    if (found.value()) return answerStored(*found.value());

    // The operation's transaction first holds the key, so a second request
    // with it meanwhile is told it is in progress; one that finished
    // meanwhile stops the operation before it writes.
    std::optional<services::KeyRecord> late;
    std::optional<models::Exception> claimRefused;
    handover.onBegin = [&](platform::pg::Transaction& tx) -> models::Outcome<void> {
        auto claimed = keys.Claim(tx, userId, *key);
        if (claimed.refused()) {
            claimRefused = claimed.refusal();
            return claimed.refusal();
        }
        if (!claimed.value()) return {};
        late = std::move(claimed.value());
        return models::errors::IdempotencyKeyInProgress;
    };
    const StoredAnswer answer = write(ctx, &handover);
    if (late) return answerStored(*late);
    if (claimRefused && claimRefused->code() == models::Code::IdempotencyKeyInProgress)
        return AnswerRefusal(ctx, *claimRefused);
    // A failed database may succeed on a retry: nothing is kept.
    if (answer.Status == 503) return Replay(ctx, answer);

    if (handover.tx && !handover.keepNothing) {
        // The write and its answer are committed together, or neither is;
        // an answer of success means both are.
        const auto kept = keys.KeepWith(*handover.tx, userId, *key, fingerprint, answer);
        if (kept.refused()) return AnswerRefusal(ctx, kept.refusal());
        return Replay(ctx, answer);
    }
    // Nothing was written (a refusal, or a row the schema refused): the
    // answer is kept in a transaction of its own that holds the key the
    // same way. When it cannot be kept, the refusal stands unstored.
    handover.tx.reset();
    const auto kept = keys.Keep(userId, *key, fingerprint, answer);
    if (!kept.refused() && kept.value()) return answerStored(*kept.value());
    if (kept.refused() && kept.refusal().code() == models::Code::IdempotencyKeyInProgress)
        return AnswerRefusal(ctx, kept.refusal());
    Replay(ctx, answer);
}

}  // namespace

platform::http::Handler Keyed::operator()(KeyedWrite write) const {
    return [keys = keys_, write = std::move(write)](platform::http::Context& ctx) { Stage(*keys, write, ctx); };
}

}  // namespace controllers
