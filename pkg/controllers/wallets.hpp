#pragma once
// POST /v1/wallet, GET /v1/wallet, PUT /v1/wallet/:id, GET /v1/wallet/:id.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/wallets.hpp"

namespace controllers {

// Registers the four routes on the (guarded) wallet group.
void RegisterWalletRoutes(const services::WalletService& service, platform::http::RouterGroup& group);

}  // namespace controllers
