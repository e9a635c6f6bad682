#pragma once
// Conditions that keep an operation on the caller's own data: a wallet
// belongs to the user who created it, transactions and subscriptions to the
// owner of their wallet.
#include <string>
#include <string_view>

#include "pkg/models/answers.hpp"
#include "pkg/models/entities.hpp"
#include "pkg/platform/orm/orm.hpp"
#include "pkg/platform/pg/pg.hpp"

namespace services::owned {

// Limits `q` to rows whose wallet column (qualified, "transactions.wallet_id")
// names one of the caller's wallets. A condition rather than a join, so that
// the Wallet relation is filled only when the client embeds it.
template <class Q>
Q& ByWalletOf(Q& q, std::string_view walletColumn, const models::Auth& caller) {
    using platform::orm::Ident;
    q.where("? IN (SELECT ? FROM ? WHERE ? = ?)", Ident{walletColumn}, Ident{"wallets.id"}, Ident{"wallets"},
            Ident{"wallets.user_id"}, caller.Id);
    return q;
}

// Limits `q` (a write) to the case where walletId is one of the caller's wallets.
template <class Q>
Q& WhenWalletIsOf(Q& q, const std::string& walletId, const models::Auth& caller) {
    using platform::orm::Ident;
    q.where("EXISTS (SELECT 1 FROM ? WHERE ? = ? AND ? = ?)", Ident{"wallets"}, Ident{"wallets.id"}, walletId,
            Ident{"wallets.user_id"}, caller.Id);
    return q;
}

// Whether walletId names one of the caller's wallets; the statement's error
// goes to `err` (no rows when it does not).
inline bool IsCallersWallet(platform::pg::Executor& ex, const std::string& walletId, const models::Auth& caller,
                            platform::pg::Error& err) {
    models::Wallet w;
    w.Id = walletId;
    err = platform::orm::model(ex, w).wherePK().where("? = ?", platform::orm::Ident{"user_id"}, caller.Id).select();
    return !err;
}

}  // namespace services::owned
