#pragma once
// Wallets: create, list, rename and read the caller's wallets. Every read
// and change is limited to wallets whose owner is the caller; another
// user's wallet behaves exactly like one that does not exist. The writes
// take a Handover (null: they commit themselves): their transaction is then left there for the
// caller to add to and commit.
#include <string>
#include <utility>

#include "pkg/models/answers.hpp"
#include "pkg/models/entities.hpp"
#include "pkg/models/filtered.hpp"
#include "pkg/models/outcome.hpp"
#include "pkg/models/requests.hpp"
#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/pg/pg.hpp"
#include "pkg/services/streams.hpp"

namespace models {
struct WalletHeader;
}

namespace services {

class SubscriptionService;
struct Handover;

class WalletService {
public:
    // `subscriptions` brings subscriptions up to date before the wallet
    // header reads.
    WalletService(platform::pg::Pool& db, const SubscriptionService& subscriptions, const platform::clock::Clock& clock,
                  StreamPlaces& places)
        : db_(db), subscriptions_(subscriptions), clock_(clock), places_(places) {}

    // Stores a new wallet owned by body.UserID (the handler puts the caller
    // there) and answers it as built, also when the schema refuses it;
    // 503001 when the database fails.
    models::Outcome<models::Wallet> New(const models::NewWalletBody& body, Handover* within) const;
    // Writes one page of the caller's wallets to `emit` (an empty page for a
    // sort or page the database refuses; see StreamListing); answers the
    // refusal when nothing went out, 503001 when the database fails.
    models::Outcome<void> GetAll(const models::Auth& caller, models::Params params, const EmitPiece& emit) const;
    // Renames the caller's wallet `id` when body.Name is not empty and
    // answers the wallet as built from the request: the id, the new name,
    // everything else zero; 404201 when it is not the caller's.
    models::Outcome<models::Wallet> Edit(const models::Auth& caller, const models::WalletEdit& body,
                                         const std::string& id, Handover* within) const;
    // The caller's wallet `id` with the relations named in `embed`; when
    // none is read, a record holding only the id.
    models::Outcome<models::Wallet> Get(const models::Auth& caller, const std::string& id,
                                        const std::string& embed) const;
    // The balances over the caller's wallets (walletHeader.cpp).
    models::Outcome<models::WalletHeader> GetHeader(const models::Auth& caller, const std::string& walletId) const;

private:
    platform::pg::Pool& db_;
    const SubscriptionService& subscriptions_;
    const platform::clock::Clock& clock_;
    StreamPlaces& places_;
};

}  // namespace services
