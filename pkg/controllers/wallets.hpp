#pragma once
// The wallet routes (/v1/wallet): create, list, rename and read.
#include "pkg/controllers/idempotency.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/services/wallets.hpp"

namespace controllers {

// The operations of the wallet routes, which run behind the bearer guard;
// the writes are keyed. `service` must outlive serving.
KeyedWrite NewWallet(const services::WalletService& service);
platform::http::Handler ListWallets(const services::WalletService& service);
KeyedWrite EditWallet(const services::WalletService& service);
platform::http::Handler GetWallet(const services::WalletService& service);

}  // namespace controllers
