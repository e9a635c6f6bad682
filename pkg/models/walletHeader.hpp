#pragma once
// The wallet header: three balances over the caller's wallets, and the
// working record that groups the transactions read per wallet.
#include <string>
#include <vector>

#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/json/writer.hpp"

namespace models {

// The answer: balances at the end of last month and of the current month,
// and the expected balance at the end of next month. Single precision, as
// every amount.
struct WalletHeader {
    std::string WalletId;  // the walletId query value, unchanged
    float CurrentBalance = 0;
    float LastMonth = 0;
    float NextMonth = 0;
    std::string Currency;
};

// What the header needs of one transaction, stored or projected: its date
// and its amount with the sign of its type (an expense negated).
struct DatedAmount {
    platform::clock::Time TransactionDate;
    float Amount = 0;
};

// One wallet met among the transactions. Here the three numbers are the
// wallet's sums per period, not balances: LastMonth everything before the
// current month, CurrentBalance the current month, NextMonth next month.
struct WalletTransactions {
    std::string WalletId;
    std::vector<DatedAmount> Transactions;  // in the order added
    float CurrentBalance = 0;
    float LastMonth = 0;
    float NextMonth = 0;
};

inline void writeJson(platform::json::Writer& w, const WalletHeader& h) {
    const auto outer = w.nameRecord({"WalletHeader", h.WalletId});
    w.beginObject();
    w.key("walletId");
    w.string(h.WalletId);
    w.key("currentBalance");
    w.float32(h.CurrentBalance);
    w.key("lastMonth");
    w.float32(h.LastMonth);
    w.key("nextMonth");
    w.float32(h.NextMonth);
    w.key("currency");
    w.string(h.Currency);
    w.endObject();
    w.nameRecord(outer);
}

}  // namespace models
