#pragma once
// The wallet header route (/v1/wallet/wallet-header): the balances.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/wallets.hpp"

namespace controllers {

// The operation of the wallet header route, which runs behind the bearer
// guard. `service` must outlive serving.
platform::http::Handler GetWalletHeader(const services::WalletService& service);

}  // namespace controllers
