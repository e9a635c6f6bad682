// Which failures are the database's and which are the request's. A server
// that refuses a statement for reasons of its own (a read-only database, a
// table that is gone) is answered 503 and nothing is kept or answered as
// read; a refusal that comes of the request keeps the answer the operation
// gives for it, and moving an occurrence onto the date of another
// occurrence of its subscription is refused with 409201.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "faults/fixture.hpp"

namespace {

using faults::answer;
using harness::jsonQuote;

const std::string kDown = std::string("503 ") + faults::kUnavailable;

struct Case {
    const char* method;
    std::string path;
    std::string body;
};

// One user with a wallet, a transaction, and a daily subscription whose
// three occurrences are stored, made through the service; and a second
// subscription put straight into the table, due but never caught up, so
// that every read that catches up has something to write.
struct Ledger {
    faults::Service s;
    harness::Headers auth;
    std::string wallet, transaction, subscription, pending;

    explicit Ledger(const std::string& prefix) : s(faults::Service::start(prefix)) {
        auth = s.user("owner");
        wallet = s.wallet("owner", "w1");
        const int64_t now = static_cast<int64_t>(::time(nullptr));
        auto t = s.call("POST", "/v1/transaction", auth,
                        "{\"walletId\":\"w1\",\"transactionTypeId\":" + jsonQuote(s.transactionType.at("gain")) +
                            ",\"description\":\"kept\",\"amount\":5}");
        if (t.status != 200) throw std::runtime_error("create transaction: " + t.body);
        transaction = t.json()["id"].GetString();
        subscription = newSubscription(faults::utc(now - 2 * 86400 - 600), "daily");
        pending = "pending";
        s.sql(
            "INSERT INTO subscriptions (id, date_created, date_updated, description, start_date, \"hasEnd\", "
            "subscription_type_id, custom_range, wallet_id, transaction_type_id, amount) VALUES ('pending', now(), "
            "now(), 'pending', now() - interval '1 hour', false, '" +
            s.subscriptionType.at("daily") + "', 1, 'w1', '" + s.transactionType.at("gain") + "', 3)");
    }

    std::string newSubscription(const std::string& start, const std::string& code) const {
        auto r = s.call("POST", "/v1/subscription", auth,
                        "{\"walletId\":\"w1\",\"subscriptionTypeId\":" + jsonQuote(s.subscriptionType.at(code)) +
                            ",\"transactionTypeId\":" + jsonQuote(s.transactionType.at("gain")) +
                            ",\"startDate\":" + jsonQuote(start) + ",\"amount\":7}");
        if (r.status != 200) throw std::runtime_error("create subscription: " + r.body);
        return r.json()["id"].GetString();
    }

    // Every row of the tables a request could change, as one text.
    std::string snapshot() const {
        std::string out;
        for (const char* table :
             {"users", "wallets", "transactions", "subscriptions", "transactionTypes", "subscriptionTypes"}) {
            auto rows = s.sql(std::string("SELECT t::text FROM \"") + table + "\" AS t ORDER BY t::text");
            out += table;
            out += ":\n";
            for (size_t i = 0; i < rows.size(); ++i) out += rows.at(i, 0) + "\n";
        }
        return out;
    }
};

// The server refuses every write: each operation that writes, the
// catch-ups of the reads included, answers 503 and nothing changes; reads
// that write nothing still answer.
TEST(ServerRefusals, ReadOnlyDatabaseAnswers503AndKeepsNothing) {
    REQUIRE_TEST_DATABASE();
    Ledger l("refusals_readonly");
    const std::string before = l.snapshot();

    harness::querySql(harness::testDatabaseURL(),
                      "ALTER DATABASE \"" + l.s.database + "\" SET default_transaction_read_only = on");
    l.s.renewSessions();
    // Not ready: a balancer must not send writes here.
    EXPECT_EQ(answer(l.s.call("GET", "/ready", {})), kDown);
    const std::string t = "/v1/transaction/" + l.transaction, sub = "/v1/subscription/" + l.subscription;
    const std::vector<Case> writes = {
        {"POST", "/v1/wallet", R"({"name":"new"})"},
        {"PUT", "/v1/wallet/w1", R"({"name":"renamed"})"},
        {"POST", "/v1/transaction", R"({"walletId":"w1","amount":1})"},
        {"PUT", t, R"({"description":"changed"})"},
        {"POST", "/v1/subscription", R"({"walletId":"w1","amount":1})"},
        {"PUT", sub, R"({"description":"changed"})"},
        {"PUT", "/v1/subscription/end/" + l.subscription, "{}"},
        {"GET", "/v1/transaction", ""},
        {"GET", "/v1/subscription", ""},
        {"GET", "/v1/subscription/pending", ""},
        {"POST", "/v1/transaction-type", R"({"name":"x","type":"gain"})"},
        {"POST", "/v1/auth/register", R"({"username":"new","email":"new@example.org","password":"pw"})"},
        {"DELETE", "/v1/auth/deactivate", ""},
    };
    for (const auto& c : writes)
        EXPECT_EQ(answer(l.s.call(c.method, c.path, l.auth, c.body)), kDown) << c.method << " " << c.path;
    auto wallets = l.s.call("GET", "/v1/wallet", l.auth);
    EXPECT_EQ(wallets.status, 200) << wallets.body;
    auto read = l.s.call("GET", t, l.auth);
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_NE(read.body.find(R"("description":"kept")"), std::string::npos) << read.body;

    harness::querySql(harness::testDatabaseURL(),
                      "ALTER DATABASE \"" + l.s.database + "\" RESET default_transaction_read_only");
    l.s.renewSessions();
    EXPECT_EQ(l.s.call("GET", "/ready", {}).status, 200);
    EXPECT_EQ(l.snapshot(), before);
}

// A read whose statement the server refuses is never answered as an empty
// list, a zero count or a record holding only its id; the guard does not
// log the caller out for it.
TEST(ServerRefusals, AMissingTableAnswers503RatherThanNothing) {
    REQUIRE_TEST_DATABASE();
    Ledger l("refusals_missing");
    const std::string t = "/v1/transaction/" + l.transaction;
    struct Broken {
        const char* table;
        std::vector<Case> reads;
    };
    const std::vector<Broken> cases = {
        {"transactions", {{"GET", "/v1/transaction", ""}, {"GET", t, ""}, {"GET", "/v1/subscription/pending", ""}}},
        {"wallets",
         {{"GET", "/v1/wallet", ""},
          {"GET", "/v1/wallet/w1", ""},
          {"POST", "/v1/transaction", R"({"walletId":"w1"})"}}},
        {"subscriptions", {{"GET", "/v1/subscription", ""}, {"GET", "/v1/transaction", ""}}},
        {"transactionTypes", {{"GET", "/v1/transaction-type", ""}}},
        {"users",
         {{"GET", "/v1/wallet", ""}, {"POST", "/v1/auth/login", R"({"email":"owner@example.org","password":"x"})"}}},
    };
    for (const auto& b : cases) {
        SCOPED_TRACE(b.table);
        l.s.sql(std::string("ALTER TABLE \"") + b.table + "\" RENAME TO \"gone\"");
        for (const auto& c : b.reads)
            EXPECT_EQ(answer(l.s.call(c.method, c.path, l.auth, c.body)), kDown) << c.method << " " << c.path;
        l.s.sql(std::string("ALTER TABLE \"gone\" RENAME TO \"") + b.table + "\"");
    }
    EXPECT_EQ(l.s.call("GET", t, l.auth).status, 200);
}

// Refusals that come of the request are answered as before, and nothing
// of such a request is kept.
TEST(RequestRefusals, KeepTheirAnswers) {
    REQUIRE_TEST_DATABASE();
    Ledger l("refusals_request");
    const std::string before = l.snapshot();
    const std::string t = "/v1/transaction/" + l.transaction;
    struct Refusal {
        Case request;
        int status;
        std::string expect;  // a fragment of the body
    };
    const std::vector<Refusal> cases = {
        // A type id that names no type: refused, not stored.
        {{"POST", "/v1/transaction", R"({"walletId":"w1","transactionTypeId":"none","description":"no type"})"},
         400,
         R"("errorCode":"400202")"},
        {{"POST", "/v1/subscription", R"({"walletId":"w1","subscriptionTypeId":"none","description":"no type"})"},
         400,
         R"("errorCode":"400203")"},
        {{"PUT", t, R"({"transactionTypeId":"none"})"}, 400, R"("errorCode":"400202")"},
        // A row the schema refuses: built, not stored.
        {{"POST", "/v1/transaction-type", R"({"name":"no code"})"}, 200, R"("name":"no code")"},
        {{"POST", "/v1/auth/register", R"({"email":"x@example.org","password":"pw"})"}, 400, R"("errorCode":"400102")"},
        // A sort term naming no column, and a negative page, inside the
        // list's transaction: an empty page.
        {{"GET", "/v1/transaction?sortBy=nothing", ""}, 200, R"("items":null)"},
        {{"GET", "/v1/subscription?page=-1&rpp=5", ""}, 200, R"("items":null)"},
        // An embedded column the table lacks, or an unknown id: the id alone.
        {{"GET", t + "?embed=Wallet.nothing", ""}, 200, R"("walletId":"")"},
        {{"GET", "/v1/subscription/unknown", ""}, 200, R"("id":"unknown","dateCreated")"},
        {{"PUT", "/v1/wallet/w1", R"({"name":""})"}, 200, R"("name":"")"},
    };
    for (const auto& c : cases) {
        auto r = l.s.call(c.request.method, c.request.path, l.auth, c.request.body);
        EXPECT_EQ(r.status, c.status) << c.request.method << " " << c.request.path << ": " << r.body;
        EXPECT_NE(r.body.find(c.expect), std::string::npos)
            << c.request.method << " " << c.request.path << ": " << r.body;
    }
    // The pending subscription's catch-up ran in the refused lists and was
    // not kept; a list that succeeds stores it.
    EXPECT_EQ(l.snapshot(), before);
    EXPECT_EQ(l.s.call("GET", "/v1/subscription", l.auth).status, 200);
    EXPECT_EQ(l.s.count("SELECT count(*) FROM transactions WHERE subscription_id = 'pending'"), 1);
}

// An occurrence cannot be moved onto the date of another occurrence of its
// subscription; any other date, and any date for a transaction entered by
// hand, is fine.
TEST(Occurrences, MovingOntoAnotherOccurrencesDateIsRefused) {
    REQUIRE_TEST_DATABASE();
    Ledger l("refusals_occurrence");
    auto rows =
        l.s.sql("SELECT id, " + faults::utcText("transaction_date") + " FROM transactions WHERE subscription_id = '" +
                l.subscription + "' ORDER BY transaction_date");
    ASSERT_EQ(rows.size(), 3u);
    const std::string first = rows.at(0, 1), second = rows.at(1, 0);
    auto stored = [&](const std::string& id) {
        return l.s
            .sql("SELECT coalesce(description, '') || ' ' || " + faults::utcText("transaction_date") +
                 " FROM transactions WHERE id = '" + id + "'")
            .at(0, 0);
    };
    const std::string secondBefore = stored(second);

    auto moved = l.s.call("PUT", "/v1/transaction/" + second, l.auth,
                          "{\"transactionDate\":" + jsonQuote(first) + ",\"description\":\"moved\"}");
    EXPECT_EQ(
        answer(moved),
        R"(409 {"errorCode":"409201","message":"Another occurrence of this subscription has that date","statusCode":409})");
    EXPECT_EQ(stored(second), secondBefore);

    const std::string free = faults::utc(static_cast<int64_t>(::time(nullptr)) - 3600);
    EXPECT_EQ(
        l.s.call("PUT", "/v1/transaction/" + second, l.auth, "{\"transactionDate\":" + jsonQuote(free) + "}").status,
        200);
    EXPECT_EQ(stored(second), secondBefore.substr(0, secondBefore.find(' ')) + " " + free);
    EXPECT_EQ(
        l.s.call("PUT", "/v1/transaction/" + l.transaction, l.auth, "{\"transactionDate\":" + jsonQuote(first) + "}")
            .status,
        200);
    EXPECT_EQ(stored(l.transaction), "kept " + first);
}

}  // namespace
