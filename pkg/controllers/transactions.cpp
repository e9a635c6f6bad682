/*
 * Connects the transaction routes to the transaction service. Creating and editing compute a
 * StoredAnswer that the keyed stage can keep for a repeat, reading one transaction answers
 * directly, and the list is written piece by piece while the service produces it.
 */
#include "pkg/controllers/transactions.hpp"

#include <string>

#include "pkg/controllers/controllers.hpp"
#include "pkg/controllers/streamed.hpp"
#include "pkg/models/json.hpp"

namespace controllers {
namespace {

services::StoredAnswer create(const services::TransactionService& s, const platform::http::Context& ctx,
                              services::Handover* within) {
    // `Caller(ctx)` is passed beside the body, so the service learns who is asking from the
    // request's context and not from what the client sent.
    return Computed<models::NewTransactionBody>(
        ctx, [&](models::NewTransactionBody& body) { return s.New(Caller(ctx), body, within); });
}

void getAll(const services::TransactionService& s, platform::http::Context& ctx) {
    StreamedAnswer out(ctx);
    // The emitter points back at `out`, which therefore has to live until GetAll returns; finish
    // then closes the answer or reports the refusal.
    out.finish(s.GetAll(Caller(ctx), ctx.query("walletId"), ReadParams(ctx), out.emitter()));
}

services::StoredAnswer edit(const services::TransactionService& s, const platform::http::Context& ctx,
                            services::Handover* within) {
    return Computed<models::TransactionEdit>(ctx, [&](models::TransactionEdit& body) {
        // The transaction is the one named by the path; the body's id is not used.
        return s.Edit(Caller(ctx), body, std::string(ctx.param("id")), within);
    });
}

void get(const services::TransactionService& s, platform::http::Context& ctx) {
    AnswerOutcome(ctx, s.Get(Caller(ctx), std::string(ctx.param("id")), ctx.query("embed")));
}

}  // namespace

KeyedWrite NewTransaction(const services::TransactionService& service) {
    // Captures the service's address, so copies of the returned function share one service.
    return [s = &service](const auto& ctx, auto* within) { return create(*s, ctx, within); };
}

platform::http::Handler ListTransactions(const services::TransactionService& service) {
    return [s = &service](platform::http::Context& ctx) { getAll(*s, ctx); };
}

KeyedWrite EditTransaction(const services::TransactionService& service) {
    return [s = &service](const auto& ctx, auto* within) { return edit(*s, ctx, within); };
}

platform::http::Handler GetTransaction(const services::TransactionService& service) {
    return [s = &service](platform::http::Context& ctx) { get(*s, ctx); };
}

}  // namespace controllers
