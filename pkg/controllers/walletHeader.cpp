/*
 * Answers the wallet header route with the service's outcome for the caller and the `walletId`
 * query value, passed on unchecked.
 */
#include "pkg/controllers/walletHeader.hpp"

#include "pkg/controllers/controllers.hpp"
#include "pkg/models/walletHeader.hpp"

namespace controllers {

platform::http::Handler GetWalletHeader(const services::WalletService& service) {
    return [s = &service](platform::http::Context& ctx) {
        AnswerOutcome(ctx, s->GetHeader(Caller(ctx), ctx.query("walletId")));
    };
}

}  // namespace controllers
