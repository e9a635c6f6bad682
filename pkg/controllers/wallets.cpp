/*
 * Connects the wallet routes to the wallet service. Writes return their answer as a value, so that
 * it can be stored with the operation's transaction; reads write theirs to the context. Each
 * operation takes the caller from the context, which the bearer guard must have filled beforehand.
 */
#include "pkg/controllers/wallets.hpp"

#include <string>

#include "pkg/controllers/controllers.hpp"
#include "pkg/controllers/streamed.hpp"
#include "pkg/models/json.hpp"

namespace controllers {
namespace {

services::StoredAnswer create(const services::WalletService& s, const platform::http::Context& ctx,
                              services::Handover* within) {
    return Computed<models::NewWalletBody>(ctx, [&](models::NewWalletBody& body) {
        // A wallet always belongs to whoever creates it, whatever the body says.
        body.UserID = Caller(ctx).Id;
        // New is given no caller of its own, unlike Edit, so the owner set above has to be in the
        // body before this call.
        return s.New(body, within);
    });
}

void getAll(const services::WalletService& s, platform::http::Context& ctx) {
    StreamedAnswer out(ctx);
    // Unlike the other lists, this one takes no `walletId`: the caller and the read parameters
    // alone select the wallets.
    out.finish(s.GetAll(Caller(ctx), ReadParams(ctx), out.emitter()));
}

services::StoredAnswer edit(const services::WalletService& s, const platform::http::Context& ctx,
                            services::Handover* within) {
    // The lambda captures by reference, which holds because Computed calls it before returning.
    return Computed<models::WalletEdit>(ctx, [&](models::WalletEdit& body) {
        // The wallet is the one named by the path; the body's id is not used.
        return s.Edit(Caller(ctx), body, std::string(ctx.param("id")), within);
    });
}

void get(const services::WalletService& s, platform::http::Context& ctx) {
    AnswerOutcome(ctx, s.Get(Caller(ctx), std::string(ctx.param("id")), ctx.query("embed")));
}

}  // namespace

KeyedWrite NewWallet(const services::WalletService& service) {
    return [s = &service](const auto& ctx, auto* within) { return create(*s, ctx, within); };
}

platform::http::Handler ListWallets(const services::WalletService& service) {
    return [s = &service](platform::http::Context& ctx) { getAll(*s, ctx); };
}

KeyedWrite EditWallet(const services::WalletService& service) {
    return [s = &service](const auto& ctx, auto* within) { return edit(*s, ctx, within); };
}

platform::http::Handler GetWallet(const services::WalletService& service) {
    return [s = &service](platform::http::Context& ctx) { get(*s, ctx); };
}

}  // namespace controllers
