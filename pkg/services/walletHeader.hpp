#pragma once
// The arithmetic of the wallet header, apart from its database reads: month
// boundaries, grouping per wallet, the per-wallet sums and the fold into the
// answer, all in single precision with the operands in a fixed order (float
// addition is not associative, so the order is part of the result).
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/models/entities.hpp"
#include "pkg/models/walletHeader.hpp"
#include "pkg/platform/clock/time.hpp"

namespace services {

// Midnight of day 1 of the current month, of the next and of the one after,
// in the zone of `now` (the server's local zone).
struct MonthBounds {
    platform::clock::Time FirstOfMonth;
    platform::clock::Time FirstOfNextMonth;
    platform::clock::Time FirstOfMonthAfterNext;
};
MonthBounds MonthBoundsAt(const platform::clock::Time& now);

// The amount negated when the type code is exactly "expense" (with case);
// unchanged for any other code and without a type.
float SignedAmount(float amount, const std::optional<models::TransactionType>& type);

// Appends `t` to the record of walletId, or a new record for it at the end:
// records stay in order of first appearance.
void addWhere(std::vector<models::WalletTransactions>& wallets, std::string_view walletId, models::DatedAmount t);

// Appends next month's occurrences of each subscription (walked from its
// start, stepped by its joined type), in subscription order. Nothing here is
// stored.
void ProjectNextMonth(const std::vector<models::Subscription>& subs, const MonthBounds& b,
                      std::vector<models::WalletTransactions>& wallets);

// Adds the record's transactions, in order, to its three period sums (which
// may already hold the sums of rows added before).
void SumPeriods(models::WalletTransactions& g, const MonthBounds& b);

// The three balances over all records, folded record by record.
models::WalletHeader Fold(const std::vector<models::WalletTransactions>& wallets);

}  // namespace services
