#pragma once
// GET /v1/wallet/wallet-header.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/wallets.hpp"

namespace controllers {

struct WalletsHeaderController {
    const services::WalletService* WalletService = nullptr;

    void Get(platform::http::Context& ctx) const;
};

// Registers the route on the (guarded) wallet-header group.
WalletsHeaderController NewWalletsHeaderController(const services::WalletService& service,
                                                   platform::http::RouterGroup& group);

}  // namespace controllers
