#pragma once
// POST /v1/wallet, GET /v1/wallet, PUT /v1/wallet/:id, GET /v1/wallet/:id.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/wallets.hpp"

namespace controllers {

struct WalletsController {
    const services::WalletService* WalletService = nullptr;

    void New(platform::http::Context& ctx) const;
    void GetAll(platform::http::Context& ctx) const;
    void Edit(platform::http::Context& ctx) const;
    void Get(platform::http::Context& ctx) const;
};

// Registers the four routes on the (guarded) wallet group.
WalletsController NewWalletsController(const services::WalletService& service, platform::http::RouterGroup& group);

}  // namespace controllers
