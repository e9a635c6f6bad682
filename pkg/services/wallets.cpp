#include "pkg/services/wallets.hpp"

#include <optional>
#include <vector>

#include "pkg/platform/orm/orm.hpp"
#include "pkg/services/listing.hpp"
#include "pkg/services/owned.hpp"
#include "pkg/services/services.hpp"

namespace services {
namespace {

using platform::orm::Ident;

// Limits a query to the caller's wallets.
template <class Q>
Q& ownedBy(Q& q, const models::Auth& caller) {
    q.where("? = ?", Ident{"user_id"}, caller.Id);
    return q;
}

}  // namespace

models::Outcome<models::Wallet> WalletService::New(const models::NewWalletBody& body, Handover* within) const {
    models::Wallet w;
    w.Init(clock_);
    w.UserID = body.UserID;
    w.Name = body.Name;
    const models::Wallet built = w;
    // A row the schema refuses is not stored, and the wallet is answered as
    // built all the same; a failure of the database is not.
    if (!within) {
        if (DatabaseFailed(platform::orm::model(db_, w).insert())) return models::errors::DatabaseUnavailable;
        return built;
    }
    // The caller commits: the insert goes into a transaction of its own.
    auto t = Begin(db_, within);
    if (!t) return t.refusal();
    const auto err = platform::orm::model(*t.tx, w).insert();
    if (DatabaseFailed(err)) return models::errors::DatabaseUnavailable;
    if (auto e = Finish(t, ServerRefused(err)); e.refused()) return e.refusal();
    return built;
}

models::Outcome<void> WalletService::GetAll(const models::Auth& caller, models::Params params,
                                            const EmitPiece& emit) const {
    std::vector<models::Wallet> items;
    if (const std::optional<int64_t> offset = ListsThroughCursor(params)) {
        // Taken before the database is asked anything, so that a caller
        // beyond its share costs no connection and no rows.
        StreamPlaces::Place place = places_.take(caller.Id);
        if (!place) return models::errors::TooManyRequests;
        auto t = Begin(db_);
        if (!t) return t.refusal();
        auto q = platform::orm::model(*t.tx, items);
        ownedBy(q, caller);
        return StreamListing(t, q, items, std::move(params), *offset, &db_, std::move(place), emit);
    }
    auto q = platform::orm::model(db_, items);
    ownedBy(q, caller);
    // Logged by the listing already; a sort or page the database refuses
    // is answered as an empty page.
    models::FilteredResponse<models::Wallet> page{{}, std::move(params)};
    if (auto err = ReadPage(q, items, page); err && !RequestRefused(err)) return models::errors::DatabaseUnavailable;
    emit(listing::whole(page.Items, page.Params), true);
    return {};
}

models::Outcome<models::Wallet> WalletService::Edit(const models::Auth& caller, const models::WalletEdit& body,
                                                    const std::string& id, Handover* within) const {
    models::Wallet w;
    w.Id = id;
    w.Name = body.Name;
    // Only the name can be non-zero, so only the name changes; an empty name
    // leaves nothing to set and nothing changes.
    return owned::Edit(
        db_, std::move(w), [&caller](auto& q) { ownedBy(q, caller); }, models::errors::UnknownWallet, {},
        owned::kNoOwnRefusal, within);
}

models::Outcome<models::Wallet> WalletService::Get(const models::Auth& caller, const std::string& id,
                                                   const std::string& embed) const {
    return owned::Read<models::Wallet>(
        db_, id, embed, [&caller](auto& q) { ownedBy(q, caller); }, owned::kNothingAfterRead);
}

}  // namespace services
