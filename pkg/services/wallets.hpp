#pragma once
// Wallets: create, list, rename and read the caller's wallets. Every read
// and change is limited to wallets whose owner is the caller; another
// user's wallet behaves exactly like one that does not exist.
#include <string>
#include <utility>

#include "pkg/models/answers.hpp"
#include "pkg/models/entities.hpp"
#include "pkg/models/filtered.hpp"
#include "pkg/models/requests.hpp"
#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/pg/pg.hpp"

namespace models {
struct WalletHeader;
}

namespace services {

struct Handover;

struct SubscriptionService;

struct WalletService {
    platform::pg::Pool* Db = nullptr;
    // Brings subscriptions up to date before the wallet header reads.
    const SubscriptionService* Ss = nullptr;
    const platform::clock::Clock* Clock = &platform::clock::systemClock();
    // Set on a per-request copy: the write operations then leave their
    // transaction open there for the caller to commit.
    Handover* Within = nullptr;

    // Stores a new wallet owned by body.UserID (the handler puts the caller
    // there) and answers it as built, also when the schema refuses it;
    // 503001 when the database fails.
    std::pair<models::Wallet, models::Exception> New(const models::NewWalletBody& body) const;
    // One page of the caller's wallets into `filtered` (an empty page for a
    // sort or page the database refuses); 503001 when the database fails.
    models::Exception GetAll(const models::Auth& caller, models::FilteredResponse<models::Wallet>& filtered) const;
    // Renames the caller's wallet `id` when body.Name is not empty and
    // answers the wallet as built from the request: the id, the new name,
    // everything else zero.
    std::pair<models::Wallet, models::Exception> Edit(const models::Auth& caller, const models::WalletEdit& body,
                                                      const std::string& id) const;
    // The caller's wallet `id` with the relations named in params.Embed;
    // when none is read, a record holding only the id.
    std::pair<models::Wallet, models::Exception> Get(const models::Auth& caller, const std::string& id,
                                                     const models::Params& params) const;
    // The balances over the caller's wallets (walletHeader.cpp).
    std::pair<models::WalletHeader, models::Exception> GetHeader(const models::Auth& caller,
                                                                 const std::string& walletId) const;
};

}  // namespace services
