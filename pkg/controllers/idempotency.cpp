#include "pkg/controllers/idempotency.hpp"

#include <strings.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/controllers/controllers.hpp"
#include "pkg/controllers/csvTransfer.hpp"
#include "pkg/models/json.hpp"
#include "pkg/models/requests.hpp"
#include "pkg/services/handover.hpp"

namespace controllers {
namespace {

using services::StoredAnswer;

constexpr std::string_view kJson = "application/json; charset=utf-8";

// What the route's own handler answers, computed here instead of written,
// so that it can be stored before the write commits.
template <class Body, class Op>
StoredAnswer Run(const platform::http::Context& ctx, Op&& op) {
    Body body;
    const auto& req = ctx.request();
    platform::bind::Input in{req.method, req.header("Content-Type"), req.body, req.rawQuery};
    if (auto err = platform::bind::decode(in, body)) return {400, std::string(kJson), respond::BindErrorJson(*err)};
    const auto outcome = op(body);
    if (outcome.refused())
        return {outcome.refusal().StatusCode, std::string(kJson), respond::JsonOf(outcome.refusal())};
    return {200, std::string(kJson), respond::JsonOf(outcome.value())};
}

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

// The write of the route `name`, as its handler runs it, with its
// transaction left in `within`; empty for the routes that take no key.
std::function<StoredAnswer()> WriteOf(const KeyedWrites& w, const std::string& name, platform::http::Context& ctx,
                                      services::Handover* within) {
    const std::string id(ctx.param("id"));
    const models::Auth caller = Caller(ctx);
    const platform::http::Context& c = ctx;
    if (name == "controllers.WalletsController.New")
        return [&w, &c, caller, within] {
            return Run<models::NewWalletBody>(c, [&](models::NewWalletBody& b) {
                b.UserID = caller.Id;  // a wallet always belongs to whoever creates it
                return w.wallets.New(b, within);
            });
        };
    if (name == "controllers.WalletsController.Edit")
        return [&w, &c, caller, id, within] {
            return Run<models::WalletEdit>(
                c, [&](models::WalletEdit& b) { return w.wallets.Edit(caller, b, id, within); });
        };
    if (name == "controllers.TransactionController.New")
        return [&w, &c, caller, within] {
            return Run<models::NewTransactionBody>(
                c, [&](models::NewTransactionBody& b) { return w.transactions.New(caller, b, within); });
        };
    if (name == "controllers.TransactionController.Edit")
        return [&w, &c, caller, id, within] {
            return Run<models::TransactionEdit>(
                c, [&](models::TransactionEdit& b) { return w.transactions.Edit(caller, b, id, within); });
        };
    if (name == "controllers.SubscriptionController.New")
        return [&w, &c, caller, within] {
            return Run<models::NewSubscriptionBody>(
                c, [&](models::NewSubscriptionBody& b) { return w.subscriptions.New(caller, b, within); });
        };
    if (name == "controllers.SubscriptionController.Edit")
        return [&w, &c, caller, id, within] {
            return Run<models::SubscriptionEdit>(
                c, [&](models::SubscriptionEdit& b) { return w.subscriptions.Edit(caller, b, id, within); });
        };
    if (name == "controllers.SubscriptionController.End")
        return [&w, &c, caller, id, within] {
            return Run<models::SubscriptionEnd>(
                c, [&](models::SubscriptionEnd&) { return w.subscriptions.End(caller, id, within); });
        };
    if (name == "controllers.CsvTransferController.Import" && w.csvTransfer)
        return [&w, &c, within] { return ImportAnswer(*w.csvTransfer, c, within); };
    return {};
}

void Stage(const KeyedWrites& w, const platform::http::Engine& engine, platform::http::Context& ctx) {
    const auto& req = ctx.request();
    const auto key = KeyOf(req);
    if (!key) return;
    const platform::http::RouteInfo* route = engine.routeOf(ctx);
    if (!route) return;

    // The write's transaction is handed over here instead of committed.
    services::Handover handover;
    const std::function<StoredAnswer()> op = WriteOf(w, route->name, ctx, &handover);
    if (!op) return;  // reads take no key

    if (!services::ValidIdempotencyKey(*key)) return AnswerRefusal(ctx, models::errors::InvalidIdempotencyKey);
    const std::string userId = Caller(ctx).Id;
    const std::string fingerprint =
        services::RequestFingerprint(req.method, req.path, req.header("Content-Type"), req.body, req.rawQuery);

    // A repeat of a finished request: its answer, and nothing else.
    auto answerStored = [&](const services::KeyRecord& r) {
        if (r.Fingerprint != fingerprint) return AnswerRefusal(ctx, models::errors::IdempotencyKeyReused);
        Replay(ctx, r.Answer);
    };
    const auto found = w.keys.Find(userId, *key);
    if (found.refused()) return AnswerRefusal(ctx, found.refusal());
    if (found.value()) return answerStored(*found.value());

    // The operation's transaction first holds the key, so a second request
    // with it meanwhile is told it is in progress; one that finished
    // meanwhile stops the operation before it writes.
    std::optional<services::KeyRecord> late;
    std::optional<models::Exception> claimRefused;
    handover.onBegin = [&](platform::pg::Transaction& tx) -> models::Exception {
        auto claimed = w.keys.Claim(tx, userId, *key);
        if (claimed.refused()) {
            claimRefused = claimed.refusal();
            return claimed.refusal();
        }
        if (!claimed.value()) return {};
        late = std::move(claimed.value());
        return models::errors::IdempotencyKeyInProgress;
    };
    const StoredAnswer answer = op();
    if (late) return answerStored(*late);
    if (claimRefused && claimRefused->ErrorCode == models::errors::IdempotencyKeyInProgress.ErrorCode)
        return AnswerRefusal(ctx, *claimRefused);
    // A failed database may succeed on a retry: nothing is kept.
    if (answer.Status == 503) return Replay(ctx, answer);

    if (handover.tx && !handover.keepNothing) {
        // The write and its answer are committed together, or neither is;
        // an answer of success means both are.
        const auto kept = w.keys.KeepWith(*handover.tx, userId, *key, fingerprint, answer);
        if (kept.refused()) return AnswerRefusal(ctx, kept.refusal());
        return Replay(ctx, answer);
    }
    // Nothing was written (a refusal, or a row the schema refused): the
    // answer is kept in a transaction of its own that holds the key the
    // same way. When it cannot be kept, the refusal stands unstored.
    handover.tx.reset();
    const auto kept = w.keys.Keep(userId, *key, fingerprint, answer);
    if (!kept.refused() && kept.value()) return answerStored(*kept.value());
    if (kept.refusal().ErrorCode == models::errors::IdempotencyKeyInProgress.ErrorCode)
        return AnswerRefusal(ctx, kept.refusal());
    Replay(ctx, answer);
}

}  // namespace

platform::http::Handler IdempotencyStage(KeyedWrites writes, const platform::http::Engine& engine) {
    return [writes, &engine](platform::http::Context& ctx) { Stage(writes, engine, ctx); };
}

platform::http::Handler GuardThen(platform::http::Handler guard, platform::http::Handler stage) {
    return [guard = std::move(guard), stage = std::move(stage)](platform::http::Context& ctx) {
        guard(ctx);
        if (!ctx.ended()) stage(ctx);
    };
}

}  // namespace controllers
