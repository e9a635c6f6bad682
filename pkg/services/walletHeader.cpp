// The wallet header: catch-up, the reads, next month's projection and the sums.
#include "pkg/services/walletHeader.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "pkg/models/subscriptions.hpp"
#include "pkg/platform/orm/orm.hpp"
#include "pkg/services/services.hpp"
#include "pkg/services/subscriptions.hpp"
#include "pkg/services/wallets.hpp"

namespace services {
namespace {

using platform::clock::Time;
using platform::orm::Ident;
using platform::orm::model;

// Every request reads all of the caller's transactions, so they are read
// into just what the sums need: wallet, amount, date and the type's code.
struct TypeCode {
    std::string Type;
};
struct WalletJoin {};  // joined for the owner condition only
struct HeaderRow {
    std::string WalletID;
    float Amount = 0;
    Time TransactionDate;
    std::optional<TypeCode> TransactionType;
    std::optional<WalletJoin> Wallet;
};

const platform::orm::Table& mapping(std::type_identity<TypeCode>);
const platform::orm::Table& mapping(std::type_identity<WalletJoin>);
const platform::orm::Table& mapping(std::type_identity<HeaderRow>);

const platform::orm::Table& mapping(std::type_identity<TypeCode>) {
    static const platform::orm::Table t = platform::orm::Define<TypeCode>("TransactionType", "transactionTypes")
                                              .column<&TypeCode::Type>("type", "type")
                                              .build();
    return t;
}
const platform::orm::Table& mapping(std::type_identity<WalletJoin>) {
    static const platform::orm::Table t = platform::orm::Define<WalletJoin>("Wallet", "wallets").build();
    return t;
}
const platform::orm::Table& mapping(std::type_identity<HeaderRow>) {
    static const platform::orm::Table t =
        platform::orm::Define<HeaderRow>("Transaction", "transactions")
            .column<&HeaderRow::WalletID>("wallet_id", "walletId")
            .column<&HeaderRow::Amount>("amount", "amount")
            .column<&HeaderRow::TransactionDate>("transaction_date", "transactionDate")
            .relation<&HeaderRow::TransactionType>("TransactionType", "transactionType", "transaction_type_id")
            .relation<&HeaderRow::Wallet>("Wallet", "wallet", "wallet_id")
            .build();
    return t;
}

// Any record with a Type code: the full transaction type or the narrow one.
template <class T>
float signedByCode(float amount, const std::optional<T>& type) {
    return type && type->Type == "expense" ? -amount : amount;
}

}  // namespace

MonthBounds MonthBoundsAt(const Time& now) {
    return {platform::clock::firstOfMonth(now, 0), platform::clock::firstOfMonth(now, 1),
            platform::clock::firstOfMonth(now, 2)};
}

float SignedAmount(float amount, const std::optional<models::TransactionType>& type) {
    return signedByCode(amount, type);
}

void addWhere(std::vector<models::WalletTransactions>& wallets, std::string_view walletId, models::DatedAmount t) {
    // A user keeps a handful of wallets; comparing ids one by one is enough.
    for (auto& g : wallets)
        if (g.WalletId == walletId) {
            g.Transactions.push_back(t);
            return;
        }
    models::WalletTransactions g;
    g.WalletId = std::string(walletId);
    g.Transactions.push_back(t);
    wallets.push_back(std::move(g));
}

void ProjectNextMonth(const std::vector<models::Subscription>& subs, const MonthBounds& b,
                      std::vector<models::WalletTransactions>& wallets) {
    for (const auto& s : subs) {
        const float amount = SignedAmount(s.Amount, s.TransactionType);
        models::Walk(s.StartDate, models::StopDate(s, b.FirstOfMonthAfterNext), models::StepOf(s),
                     [&](const Time& d) {
                         if (d >= b.FirstOfNextMonth) addWhere(wallets, s.WalletID, {d, amount});
                     });
    }
}

void SumPeriods(models::WalletTransactions& g, const MonthBounds& b) {
    for (const auto& t : g.Transactions) {
        const Time& d = t.TransactionDate;
        if (d < b.FirstOfMonth) g.LastMonth += t.Amount;
        else if (d < b.FirstOfNextMonth) g.CurrentBalance += t.Amount;
        else if (d < b.FirstOfMonthAfterNext) g.NextMonth += t.Amount;
    }
}

models::WalletHeader Fold(const std::vector<models::WalletTransactions>& wallets) {
    models::WalletHeader h;
    for (const auto& g : wallets) {
        h.LastMonth = h.LastMonth + g.LastMonth;
        h.CurrentBalance = (g.CurrentBalance + g.LastMonth) + h.CurrentBalance;
        h.NextMonth = ((g.NextMonth + g.CurrentBalance) + g.LastMonth) + h.NextMonth;
    }
    return h;
}

std::pair<models::WalletHeader, models::Exception> WalletService::GetHeader(const models::Auth& caller,
                                                                            const std::string& walletId) const {
    auto tx = Begin(*Db);
    if (!tx) return {{}, tx.error};
    if (Unavailable(Ss->LockForCatchUp(*tx.tx, caller, walletId))) return {{}, models::errors::DatabaseUnavailable};

    std::vector<models::Subscription> subs;
    {
        auto q = model(*tx.tx, subs)
                     .relation("Wallet._")
                     .where("wallet.? = ?", Ident{"user_id"}, caller.Id)
                     .relation("TransactionType")
                     .relation("SubscriptionType");
        if (!walletId.empty()) q.where("? = ?", Ident{"subscriptions.wallet_id"}, walletId);
        static_cast<void>(q.select());
    }
    const MonthBounds bounds = MonthBoundsAt(Clock->now());
    // The catch-up works on copies: the projection below walks the
    // subscriptions as they were read.
    for (const auto& s : subs) {
        models::Subscription copy = s;
        if (models::HasNew(copy, *Clock)) Ss->SubToTrans(copy, *tx.tx);
    }
    std::vector<HeaderRow> rows;
    {
        auto q = model(*tx.tx, rows)
                     .relation("Wallet._")
                     .where("wallet.? = ?", Ident{"user_id"}, caller.Id)
                     .relation("TransactionType.type");
        if (!walletId.empty()) q.where("? = ?", Ident{"transactions.wallet_id"}, walletId);
        static_cast<void>(q.select());
    }
    static_cast<void>(tx.tx->commit());

    std::vector<models::WalletTransactions> wallets;
    for (const auto& r : rows) addWhere(wallets, r.WalletID, {r.TransactionDate, signedByCode(r.Amount, r.TransactionType)});
    ProjectNextMonth(subs, bounds, wallets);
    for (auto& g : wallets) SumPeriods(g, bounds);

    models::WalletHeader h = Fold(wallets);
    h.WalletId = walletId;
    h.Currency = "USD";
    return {std::move(h), {}};
}

}  // namespace services
