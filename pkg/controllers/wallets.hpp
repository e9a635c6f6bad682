#pragma once
// The wallet routes (/v1/wallet): create, list, rename and read.
#include "pkg/controllers/idempotency.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/services/wallets.hpp"

namespace controllers {

// Registers the wallet routes on the (guarded) wallet group, its writes
// through `keyed`.
void RegisterWalletRoutes(const services::WalletService& service, platform::http::RouterGroup& group, Keyed& keyed);

}  // namespace controllers
