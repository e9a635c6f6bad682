#pragma once
// The wallet header route (/v1/wallet/wallet-header): the balances.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/wallets.hpp"

namespace controllers {

// Registers the wallet header route on the (guarded) wallet-header group.
void RegisterWalletHeaderRoutes(const services::WalletService& service, platform::http::RouterGroup& group);

}  // namespace controllers
