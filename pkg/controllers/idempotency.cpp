#include "pkg/controllers/idempotency.hpp"

#include <strings.h>

#include <optional>
#include <string>
#include <string_view>

#include "pkg/controllers/controllers.hpp"
#include "pkg/models/json.hpp"
#include "pkg/models/requests.hpp"
#include "pkg/services/services.hpp"
#include "pkg/utl/common/common.hpp"

namespace controllers {
namespace {

using services::StoredAnswer;

constexpr std::string_view kJson = "application/json; charset=utf-8";

template <class T>
StoredAnswer Rendered(int status, const T& value) {
    platform::json::Writer w;
    writeJson(w, value);
    for (const std::string& note : w.nonFinite()) utl::common::CheckError(note);
    return {status, std::string(kJson), w.take()};
}

// What the route's own handler answers, computed here instead of written,
// so that it can be stored before the write commits.
template <class Body, class Op>
StoredAnswer Run(const platform::http::Context& ctx, Op&& op) {
    Body body;
    const auto& req = ctx.request();
    platform::bind::Input in{req.method, req.header("Content-Type"), req.body, req.rawQuery};
    if (auto err = platform::bind::decode(in, body)) {
        platform::json::Writer w;
        w.beginObject();
        w.key("error");
        w.string(*err);
        w.endObject();
        return {400, std::string(kJson), w.take()};
    }
    const auto [value, ex] = op(body);
    if (ex.refused()) return Rendered(ex.StatusCode, ex);
    return Rendered(200, value);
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

}  // namespace

void IdempotencyController::Stage(platform::http::Context& ctx) const {
    const auto& req = ctx.request();
    const auto key = KeyOf(req);
    if (!key) return;
    const platform::http::RouteInfo* route = Engine->routeOf(ctx);
    if (!route) return;
    const std::string& name = route->name;
    const std::string id(ctx.param("id"));
    const models::Auth caller = Caller(ctx);

    // The seven writes, each as its handler runs it, on a copy of the
    // service that leaves its transaction to us.
    services::Handover handover;
    auto wallets = *Wallets;
    auto transactions = *Transactions;
    auto subscriptions = *Subscriptions;
    wallets.Within = transactions.Within = subscriptions.Within = &handover;
    std::function<StoredAnswer()> op;
    if (name == "controllers.WalletsController.New")
        op = [&] {
            return Run<models::NewWalletBody>(ctx, [&](models::NewWalletBody& b) {
                b.UserID = caller.Id;  // a wallet always belongs to whoever creates it
                return wallets.New(b);
            });
        };
    else if (name == "controllers.WalletsController.Edit")
        op = [&] { return Run<models::WalletEdit>(ctx, [&](models::WalletEdit& b) { return wallets.Edit(caller, b, id); }); };
    else if (name == "controllers.TransactionController.New")
        op = [&] {
            return Run<models::NewTransactionBody>(
                ctx, [&](models::NewTransactionBody& b) { return transactions.New(caller, b); });
        };
    else if (name == "controllers.TransactionController.Edit")
        op = [&] {
            return Run<models::TransactionEdit>(
                ctx, [&](models::TransactionEdit& b) { return transactions.Edit(caller, b, id); });
        };
    else if (name == "controllers.SubscriptionController.New")
        op = [&] {
            return Run<models::NewSubscriptionBody>(
                ctx, [&](models::NewSubscriptionBody& b) { return subscriptions.New(caller, b); });
        };
    else if (name == "controllers.SubscriptionController.Edit")
        op = [&] {
            return Run<models::SubscriptionEdit>(
                ctx, [&](models::SubscriptionEdit& b) { return subscriptions.Edit(caller, b, id); });
        };
    else if (name == "controllers.SubscriptionController.End")
        op = [&] { return Run<models::SubscriptionEnd>(ctx, [&](models::SubscriptionEnd&) { return subscriptions.End(caller, id); }); };
    else
        return;  // reads take no key

    if (!services::ValidIdempotencyKey(*key)) return AnswerException(ctx, models::errors::InvalidIdempotencyKey);
    const std::string fingerprint =
        services::RequestFingerprint(req.method, req.path, req.header("Content-Type"), req.body);

    // A repeat of a finished request: its answer, and nothing else.
    auto answerStored = [&](const services::KeyRecord& r) {
        if (r.Fingerprint != fingerprint) return AnswerException(ctx, models::errors::IdempotencyKeyReused);
        Replay(ctx, r.Answer);
    };
    std::optional<services::KeyRecord> found;
    if (services::DatabaseFailed(Keys->Find(*Keys->Db, caller.Id, *key, found)))
        return AnswerException(ctx, models::errors::DatabaseUnavailable);
    if (found) return answerStored(*found);

    // The operation's transaction first holds the key, so a second request
    // with it meanwhile is told it is in progress.
    std::optional<services::KeyRecord> late;
    bool busy = false;
    handover.onBegin = [&](platform::pg::Transaction& tx) {
        models::Exception e = Keys->Claim(tx, caller.Id, *key, late);
        busy = e.ErrorCode == models::errors::IdempotencyKeyInProgress.ErrorCode && !late;
        return e;
    };
    const StoredAnswer answer = op();
    if (late) return answerStored(*late);
    if (busy) return AnswerException(ctx, models::errors::IdempotencyKeyInProgress);
    // A failed database may succeed on a retry: nothing is kept.
    if (answer.Status == 503) return Replay(ctx, answer);

    if (handover.tx && !handover.keepNothing) {
        // The write and its answer are committed together, or neither is;
        // an answer of success means both are.
        platform::pg::Error err = Keys->Store(*handover.tx, caller.Id, *key, fingerprint, answer);
        if (!err) err = handover.tx->commit();
        if (err) {
            utl::common::CheckError(err.message);
            return AnswerException(ctx, models::errors::DatabaseUnavailable);
        }
        return Replay(ctx, answer);
    }
    // Nothing was written (a refusal, or a row the schema refused): the
    // answer is kept in a transaction of its own that holds the key the
    // same way.
    handover.tx.reset();
    auto t = services::Begin(*Keys->Db);
    if (!t) return Replay(ctx, answer);
    const models::Exception claimed = Keys->Claim(*t.tx, caller.Id, *key, late);
    if (late) return answerStored(*late);
    if (claimed.refused()) return AnswerException(ctx, claimed);
    if (!Keys->Store(*t.tx, caller.Id, *key, fingerprint, answer)) static_cast<void>(t.tx->commit());
    Replay(ctx, answer);
}

platform::http::Handler GuardThenKey(platform::http::Handler guard, std::shared_ptr<const IdempotencyController> keys) {
    return [guard = std::move(guard), keys = std::move(keys)](platform::http::Context& ctx) {
        guard(ctx);
        if (!ctx.ended()) keys->Stage(ctx);
    };
}

}  // namespace controllers
