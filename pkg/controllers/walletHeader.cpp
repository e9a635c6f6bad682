#include "pkg/controllers/walletHeader.hpp"

#include "pkg/controllers/controllers.hpp"
#include "pkg/models/walletHeader.hpp"

namespace controllers {

void RegisterWalletHeaderRoutes(const services::WalletService& service, platform::http::RouterGroup& group) {
    const services::WalletService* s = &service;
    group.GET("", {[s](platform::http::Context& ctx) {
                  AnswerOutcome(ctx, s->GetHeader(Caller(ctx), ctx.query("walletId")));
              }},
              "controllers.WalletsHeaderController.Get");
}

}  // namespace controllers
