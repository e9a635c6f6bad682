#include "pkg/controllers/walletHeader.hpp"

#include <string>

#include "pkg/controllers/controllers.hpp"
#include "pkg/models/walletHeader.hpp"

namespace controllers {

void WalletsHeaderController::Get(platform::http::Context& ctx) const {
    AnswerOutcome(ctx, WalletService->GetHeader(Caller(ctx), ctx.query("walletId")));
}

WalletsHeaderController NewWalletsHeaderController(const services::WalletService& service,
                                                   platform::http::RouterGroup& group) {
    const WalletsHeaderController c{&service};
    group.GET("", {[c](platform::http::Context& ctx) { c.Get(ctx); }}, "controllers.WalletsHeaderController.Get");
    return c;
}

}  // namespace controllers
