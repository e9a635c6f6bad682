// A write that stores nothing never answers 200: a wallet, transaction or
// subscription that is not the caller's (alike whether it is another
// user's or does not exist) and a type id that names no type are refused
// with their own codes and change nothing; keyed writes keep these
// refusals as they keep any answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faults/fixture.hpp"

namespace {

using faults::answer;
using harness::jsonQuote;

const std::string kNoWallet = R"(404 {"errorCode":"404201","message":"Wallet not found","statusCode":404})";
const std::string kNoTransaction = R"(404 {"errorCode":"404202","message":"Transaction not found","statusCode":404})";
const std::string kNoSubscription = R"(404 {"errorCode":"404203","message":"Subscription not found","statusCode":404})";
const std::string kNoTransactionType =
    R"(400 {"errorCode":"400202","message":"Unknown transaction type","statusCode":400})";
const std::string kNoSubscriptionType =
    R"(400 {"errorCode":"400203","message":"Unknown subscription type","statusCode":400})";

// Every row of the tables a write could change, as one text.
std::string snapshot(const faults::Service& s) {
    std::string out;
    for (const char* table : {"wallets", "transactions", "subscriptions"}) {
        auto rows = s.sql(std::string("SELECT t::text FROM \"") + table + "\" AS t ORDER BY t::text");
        out += table;
        out += ":\n";
        for (size_t i = 0; i < rows.size(); ++i) out += rows.at(i, 0) + "\n";
    }
    return out;
}

struct Ledger {
    faults::Service s = faults::Service::start("truth_writes");
    harness::Headers a, b;
    std::string gain, monthly;

    Ledger() {
        a = s.user("alice");
        b = s.user("bob");
        s.wallet("alice", "w1");
        s.wallet("alice", "w2");
        s.wallet("bob", "wb");
        gain = s.transactionType.at("gain");
        monthly = s.subscriptionType.at("monthly");
        s.sql(
            "INSERT INTO transactions (id, date_created, date_updated, description, wallet_id, amount, "
            "transaction_date) VALUES ('t1', now(), now(), 'kept', 'w1', 5, now())");
        s.sql(
            "INSERT INTO subscriptions (id, date_created, date_updated, description, start_date, \"hasEnd\", "
            "subscription_type_id, custom_range, wallet_id, amount, last_transaction_date) VALUES ('s1', now(), "
            "now(), 'kept', now() + interval '1 day', false, '" +
            monthly + "', 1, 'w1', 3, NULL)");
    }
};

TEST(Writes, ThatStoreNothingAreRefused) {
    REQUIRE_TEST_DATABASE();
    Ledger l;
    const std::string before = snapshot(l.s);
    struct Case {
        const harness::Headers* who;
        const char* method;
        std::string path, body, expect;
    };
    const std::string typed = ",\"transactionTypeId\":" + jsonQuote(l.gain);
    const std::vector<Case> cases = {
        // Creates into a wallet that is not the caller's, or is none at all.
        {&l.a, "POST", "/v1/transaction", R"({"walletId":"wb","amount":1})", kNoWallet},
        {&l.a, "POST", "/v1/transaction", R"({"walletId":"none","amount":1})", kNoWallet},
        {&l.a, "POST", "/v1/transaction", R"({"amount":1})", kNoWallet},
        {&l.b, "POST", "/v1/subscription", R"({"walletId":"w1","amount":1})", kNoWallet},
        // ... or naming a type that does not exist.
        {&l.a, "POST", "/v1/transaction", R"({"walletId":"w1","transactionTypeId":"none"})", kNoTransactionType},
        {&l.a, "POST", "/v1/subscription", R"({"walletId":"w1","transactionTypeId":"none"})", kNoTransactionType},
        {&l.a, "POST", "/v1/subscription", R"({"walletId":"w1","subscriptionTypeId":"none"})", kNoSubscriptionType},
        // Edits and ends of another user's record, or of none.
        {&l.b, "PUT", "/v1/wallet/w1", R"({"name":"stolen"})", kNoWallet},
        {&l.a, "PUT", "/v1/wallet/none", R"({"name":""})", kNoWallet},
        {&l.b, "PUT", "/v1/transaction/t1", R"({"description":"stolen"})", kNoTransaction},
        {&l.a, "PUT", "/v1/transaction/none", R"({"description":"x"})", kNoTransaction},
        {&l.b, "PUT", "/v1/subscription/s1", R"({"description":"stolen"})", kNoSubscription},
        {&l.a, "PUT", "/v1/subscription/none", "{}", kNoSubscription},
        {&l.b, "PUT", "/v1/subscription/end/s1", "{}", kNoSubscription},
        {&l.a, "PUT", "/v1/subscription/end/none", "{}", kNoSubscription},
        // The caller's own record moved to a wallet that is not the caller's,
        // or given a type that does not exist.
        {&l.a, "PUT", "/v1/transaction/t1", R"({"walletId":"wb","description":"moved"})", kNoWallet},
        {&l.a, "PUT", "/v1/transaction/t1", R"({"transactionTypeId":"none","description":"typed"})",
         kNoTransactionType},
        {&l.a, "PUT", "/v1/subscription/s1", R"({"walletId":"none","description":"moved"})", kNoWallet},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answer(l.s.call(c.method, c.path, *c.who, c.body)), c.expect)
            << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(snapshot(l.s), before);

    // What is the caller's, and types that exist (or none), still go through.
    EXPECT_EQ(l.s.call("PUT", "/v1/transaction/t1", l.a, "{\"walletId\":\"w2\"" + typed + "}").status, 200);
    EXPECT_EQ(l.s.call("PUT", "/v1/subscription/s1", l.a, R"({"walletId":"w2"})").status, 200);
    EXPECT_EQ(l.s.call("POST", "/v1/transaction", l.a, R"({"walletId":"w1","transactionTypeId":"","amount":2})").status,
              200);
    EXPECT_EQ(l.s.call("PUT", "/v1/wallet/w1", l.a, R"({"name":"renamed"})").status, 200);
    EXPECT_EQ(l.s.sql("SELECT wallet_id || ' ' || transaction_type_id FROM transactions WHERE id = 't1'").at(0, 0),
              "w2 " + l.gain);
    EXPECT_EQ(l.s.count("SELECT count(*) FROM subscriptions WHERE id = 's1' AND wallet_id = 'w2'"), 1);
    EXPECT_EQ(l.s.count("SELECT count(*) FROM transactions WHERE wallet_id = 'w1' AND transaction_type_id IS NULL"), 1);
}

TEST(Writes, KeyedRefusalsAreKeptLikeAnyAnswer) {
    REQUIRE_TEST_DATABASE();
    Ledger l;
    auto keyed = [&](const std::string& key) {
        harness::Headers h = l.a;
        h.emplace_back("Idempotency-Key", key);
        return answer(l.s.api.request("POST", "/v1/transaction", R"({"walletId":"w3","amount":1})", h));
    };
    EXPECT_EQ(keyed("k1"), kNoWallet);
    // The wallet exists now, but a retry with the key is the same write:
    // it gets the answer kept for it and stores nothing.
    l.s.wallet("alice", "w3");
    EXPECT_EQ(keyed("k1"), kNoWallet);
    EXPECT_EQ(l.s.count("SELECT count(*) FROM transactions WHERE wallet_id = 'w3'"), 0);
    EXPECT_EQ(l.s.count("SELECT count(*) FROM idempotency_keys WHERE key = 'k1' AND status = 404"), 1);
    EXPECT_EQ(keyed("k2").substr(0, 4), "200 ");
    EXPECT_EQ(l.s.count("SELECT count(*) FROM transactions WHERE wallet_id = 'w3'"), 1);
}

}  // namespace
