#include "pkg/services/wallets.hpp"

#include <vector>

#include "pkg/platform/orm/orm.hpp"
#include "pkg/services/services.hpp"
#include "pkg/utl/common/embeds.hpp"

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

std::pair<models::Wallet, models::Exception> WalletService::New(const models::NewWalletBody& body) const {
    models::Wallet w;
    w.Init(*Clock);
    w.UserID = body.UserID;
    w.Name = body.Name;
    const models::Wallet built = w;
    // A row the schema refuses is not stored, and the wallet is answered as
    // built all the same; a failure of the database is not.
    if (!Within) {
        if (DatabaseFailed(platform::orm::model(*Db, w).insert())) return {built, models::errors::DatabaseUnavailable};
        return {built, {}};
    }
    // The caller commits: the insert goes into a transaction of its own.
    auto t = Begin(*Db, Within);
    if (!t) return {built, t.error};
    const auto err = platform::orm::model(*t.tx, w).insert();
    if (DatabaseFailed(err)) return {built, models::errors::DatabaseUnavailable};
    if (auto e = Finish(t, ServerRefused(err)); e.refused()) return {built, e};
    return {built, {}};
}

models::Exception WalletService::GetAll(const models::Auth& caller,
                                        models::FilteredResponse<models::Wallet>& filtered) const {
    std::vector<models::Wallet> items;
    auto q = platform::orm::model(*Db, items);
    ownedBy(q, caller);
    // Logged by the listing already; a sort or page the database refuses
    // is answered as an empty page.
    if (auto err = FilteredResponse(q, items, filtered); err && !RequestRefused(err))
        return models::errors::DatabaseUnavailable;
    return {};
}

std::pair<models::Wallet, models::Exception> WalletService::Edit(const models::Auth& caller,
                                                                 const models::WalletEdit& body,
                                                                 const std::string& id) const {
    models::Wallet w;
    w.Id = id;
    w.Name = body.Name;
    auto t = Begin(*Db, Within);
    if (!t) return {w, t.error};
    // Only the name can be non-zero, so only the name changes; an empty name
    // leaves nothing to set and nothing changes.
    auto q = platform::orm::model(*t.tx, w);
    q.wherePK();
    ownedBy(q, caller);
    const auto err = q.updateNotZero().second;
    if (DatabaseFailed(err)) return {w, models::errors::DatabaseUnavailable};
    if (auto e = Finish(t, ServerRefused(err)); e.refused()) return {w, e};
    return {w, {}};
}

std::pair<models::Wallet, models::Exception> WalletService::Get(const models::Auth& caller, const std::string& id,
                                                                const models::Params& params) const {
    models::Wallet requested;
    requested.Id = id;
    models::Wallet w = requested;
    auto t = Begin(*Db);
    if (!t) return {requested, t.error};
    auto q = platform::orm::model(*t.tx, w);
    q.wherePK();
    ownedBy(q, caller);
    utl::common::GenerateEmbed(q, params.Embed);
    const auto err = q.select();
    if (DatabaseFailed(err)) return {requested, models::errors::DatabaseUnavailable};
    // A read that failed part-way must not show a half-filled record.
    if (err) w = requested;
    if (auto e = Finish(t, ServerRefused(err)); e.refused()) return {requested, e};
    return {w, {}};
}

}  // namespace services
