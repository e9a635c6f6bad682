#pragma once
// GET /v1/wallet/wallet-header.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/wallets.hpp"

namespace controllers {

// Registers the route on the (guarded) wallet-header group.
void RegisterWalletHeaderRoutes(const services::WalletService& service, platform::http::RouterGroup& group);

}  // namespace controllers
