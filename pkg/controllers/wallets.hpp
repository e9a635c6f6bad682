#pragma once
// The wallet routes (/v1/wallet): create, list, rename and read.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/wallets.hpp"

namespace controllers {

// Registers the wallet routes on the (guarded) wallet group.
void RegisterWalletRoutes(const services::WalletService& service, platform::http::RouterGroup& group);

}  // namespace controllers
