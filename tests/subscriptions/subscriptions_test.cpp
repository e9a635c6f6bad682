// Subscriptions, their catch-up into transactions, transactions and the
// wallet header, driven over HTTP against the real service and a fresh
// database. Where the day of the month matters the service runs under a
// fixed fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/jwt/jwt.hpp"
#include "support/harness.hpp"
#include "support/wait.hpp"

namespace {

using harness::jsonQuote;

int64_t unixOf(const char* rfc3339) {
    auto t = platform::clock::parseRFC3339(rfc3339);
    if (!t) throw std::runtime_error(std::string("bad instant ") + rfc3339);
    return t->unix;
}

// One running service on a fresh, migrated database, with users and wallets
// put straight into the tables and tokens minted with the service's secret.
struct Service {
    harness::RunningApi api;
    int64_t now = 0;  // the service's clock at start, for the tokens
    std::string tz;
    std::map<std::string, std::string> subscriptionType, transactionType;  // code -> id

    struct Options {
        bool frozen = false;       // the fake clock stands still instead of running on
        std::string databaseZone;  // the database's timezone setting; "" leaves the cluster's (UTC)
    };

    // fakeNow: "" for the real clock, else an RFC 3339 instant in the zone `tz`.
    static Service start(const std::string& prefix, const std::string& tz = "UTC", const char* fakeNow = nullptr) {
        return start(prefix, tz, fakeNow, Options{});
    }
    static Service start(const std::string& prefix, const std::string& tz, const char* fakeNow, const Options& opt) {
        harness::StartOptions o;
        o.env["TZ"] = tz;
        o.env["API_MODE"] = "release";
        Service s;
        if (fakeNow) {
            // libfaketime reads its start as a wall-clock time in TZ.
            std::string wall(fakeNow, 19);
            wall[10] = ' ';
            o.process.fakeTime = (opt.frozen ? "" : "@") + wall;
            s.now = unixOf(fakeNow);
        } else {
            s.now = static_cast<int64_t>(::time(nullptr));
        }
        std::string url;
        if (!opt.databaseZone.empty()) {
            // Set before the service opens its first connection, which then
            // reports instants in that zone.
            url = harness::createDatabase(prefix);
            const std::string name = harness::querySql(url, "SELECT current_database()").at(0, 0);
            harness::querySql(url, "ALTER DATABASE \"" + name + "\" SET timezone TO '" + opt.databaseZone + "'");
            o.env["DATABASE_URL"] = url;
        }
        s.tz = tz;
        s.api = harness::startApi(prefix, o);
        if (!url.empty()) s.api.databaseURL = url;
        for (const auto& table : {"subscriptionTypes", "transactionTypes"}) {
            auto rows = harness::querySql(s.api.databaseURL, std::string("SELECT type, id FROM \"") + table + "\"");
            auto& into = std::string(table) == "subscriptionTypes" ? s.subscriptionType : s.transactionType;
            for (size_t i = 0; i < rows.size(); ++i) into[rows.at(i, 0)] = rows.at(i, 1);
        }
        return s;
    }

    // Replaces the service process by a new one on the same database, the
    // same TZ and a fake clock (running on) from `fakeNow`; bearer headers
    // must then be minted again with bearer().
    void restart(const char* fakeNow) {
        api.process.reset();
        std::string wall(fakeNow, 19);
        wall[10] = ' ';
        now = unixOf(fakeNow);
        harness::ApiOptions clock;
        clock.fakeTime = "@" + wall;
        for (int attempt = 0; attempt < 5; ++attempt) {
            api.port = harness::freePort();
            auto p = std::make_unique<harness::ApiProcess>(
                harness::Env{{"DATABASE_URL", api.databaseURL},
                             {"PORT", std::to_string(api.port)},
                             {"ACCESS_SECRET", std::string(harness::kAccessSecret)},
                             {"SECRET_CODE", std::string(harness::kSecretCode)},
                             {"API_MODE", "release"},
                             {"TZ", tz}},
                clock);
            if (p->waitForPort(api.port)) {
                api.process = std::move(p);
                return;
            }
        }
        throw std::runtime_error("the restarted service did not listen");
    }

    harness::SqlRows sql(const std::string& statement) const { return harness::querySql(api.databaseURL, statement); }
    int64_t count(const std::string& statement) const { return std::stoll(sql(statement).at(0, 0)); }

    // A user (active) and its bearer header.
    harness::Headers user(const std::string& id) const {
        sql("INSERT INTO users VALUES ('" + id + "', now(), now(), true, '" + id + "', 'x', '" + id + "@example.org')");
        return bearer(id);
    }
    harness::Headers bearer(const std::string& id) const {
        auto token = platform::jwt::createToken(id, true, harness::kAccessSecret, now);
        if (!token) throw std::runtime_error("no token");
        return {harness::bearer(*token)};
    }
    std::string wallet(const std::string& userId, const std::string& id) const {
        sql("INSERT INTO wallets VALUES ('" + id + "', now(), now(), '" + id + "', '" + userId + "')");
        return id;
    }

    harness::HttpResponse call(const std::string& method, const std::string& path, const harness::Headers& auth,
                               const std::string& body = "") const {
        harness::Headers h = auth;
        if (!body.empty() && body.front() != '{') h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        return api.request(method, path, body, h);
    }
    rapidjson::Document ok(const std::string& method, const std::string& path, const harness::Headers& auth,
                           const std::string& body = "") const {
        auto r = call(method, path, auth, body);
        if (r.status != 200)
            throw std::runtime_error(method + " " + path + " answered " + std::to_string(r.status) + ": " + r.body);
        return r.json();
    }

    std::string newSubscription(const harness::Headers& auth, const std::string& walletId, const std::string& code,
                                const std::string& start, const std::string& amount, const std::string& type = "gain",
                                const std::string& extra = "") const {
        auto j = ok("POST", "/v1/subscription", auth,
                    "{\"walletId\":" + jsonQuote(walletId) +
                        ",\"subscriptionTypeId\":" + jsonQuote(subscriptionType.at(code)) +
                        ",\"transactionTypeId\":" + jsonQuote(transactionType.at(type)) +
                        ",\"startDate\":" + jsonQuote(start) + ",\"amount\":" + jsonQuote(amount) + extra + "}");
        return j["id"].GetString();
    }
    std::string newTransaction(const harness::Headers& auth, const std::string& walletId, const std::string& date,
                               const std::string& amount, const std::string& typeId) const {
        auto j = ok("POST", "/v1/transaction", auth,
                    "{\"walletId\":" + jsonQuote(walletId) + ",\"transactionTypeId\":" + jsonQuote(typeId) +
                        ",\"transactionDate\":" + jsonQuote(date) + ",\"amount\":" + jsonQuote(amount) + "}");
        return j["id"].GetString();
    }

    // Transaction dates of one subscription, oldest first, as UTC text.
    std::vector<std::string> occurrences(const std::string& subId) const {
        auto rows =
            sql("SELECT to_char(transaction_date AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') FROM transactions "
                "WHERE subscription_id = '" +
                subId + "' ORDER BY transaction_date");
        std::vector<std::string> out;
        for (size_t i = 0; i < rows.size(); ++i) out.push_back(rows.at(i, 0));
        return out;
    }
    std::string lastTransactionDate(const std::string& subId) const {
        auto rows =
            sql("SELECT coalesce(to_char(last_transaction_date AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), '') "
                "FROM subscriptions WHERE id = '" +
                subId + "'");
        return rows.at(0, 0);
    }
};

std::string header(const Service& s, const harness::Headers& auth, const std::string& query = "") {
    auto r = s.call("GET", "/v1/wallet/wallet-header" + query, auth);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
}

// last, current, next month's figures of a header answer; null (a sum
// past the float range) as infinity
std::array<float, 3> headerFigures(const Service& s, const harness::Headers& auth, const std::string& query) {
    auto j = harness::parseJson(header(s, auth, query));
    std::array<float, 3> out{};
    const char* keys[] = {"lastMonth", "currentBalance", "nextMonth"};
    for (size_t i = 0; i < out.size(); ++i)
        out[i] =
            j[keys[i]].IsNull() ? std::numeric_limits<float>::infinity() : static_cast<float>(j[keys[i]].GetDouble());
    return out;
}

// A stored row as the header's fold takes it.
struct FoldRow {
    std::string wallet;
    float amount;  // signed
    platform::clock::Time date;
};
// Rows of (wallet id, amount, type code, transaction date), in their order.
template <class Rows>
std::vector<FoldRow> foldRows(const Rows& rows) {
    std::vector<FoldRow> out;
    for (size_t i = 0; i < rows.size(); ++i) {
        float v = rows.isNull(i, 1) ? 0.0f : std::strtof(rows.at(i, 1).c_str(), nullptr);
        if (rows.at(i, 2) == "expense") v = -v;
        platform::clock::Time d;
        if (!rows.isNull(i, 3)) d = *platform::clock::parsePgTimestamptz(rows.at(i, 3));
        out.push_back({rows.at(i, 0), v, d});
    }
    return out;
}
// Per wallet in order of first appearance, then folded wallet by wallet, in
// precision F; the figures as the header gives them (last, current, next).
template <class F>
std::array<float, 3> fold(const std::vector<FoldRow>& rows, const platform::clock::Time& b0,
                          const platform::clock::Time& b1, const platform::clock::Time& b2, F) {
    struct Sums {
        std::string wallet;
        F last = 0, cur = 0, next = 0;
    };
    std::vector<Sums> groups;
    for (const auto& r : rows) {
        auto g = std::find_if(groups.begin(), groups.end(), [&](const Sums& x) { return x.wallet == r.wallet; });
        if (g == groups.end()) g = groups.insert(groups.end(), Sums{r.wallet});
        if (r.date < b0) g->last += r.amount;
        else if (r.date < b1) g->cur += r.amount;
        else if (r.date < b2) g->next += r.amount;
    }
    std::array<float, 3> h{0, 0, 0};  // last, current, next
    for (const auto& g : groups) {
        h[0] = h[0] + static_cast<float>(g.last);
        h[1] = (static_cast<float>(g.cur) + static_cast<float>(g.last)) + h[1];
        h[2] = ((static_cast<float>(g.next) + static_cast<float>(g.cur)) + static_cast<float>(g.last)) + h[2];
    }
    return h;
}

}  // namespace

// The service's clock reads 2024-01-10 12:00 UTC.
TEST(CatchUp, StoresEachDueOccurrenceOnceAndMovesTheLastDate) {
    REQUIRE_TEST_DATABASE();
    auto s = Service::start("catchup", "UTC", "2024-01-10T12:00:00Z");
    auto a = s.user("alice");
    const std::string w = s.wallet("alice", "w-alice");

    // Three months and one day back: the start and three steps.
    auto created =
        s.ok("POST", "/v1/subscription", a,
             "{\"walletId\":\"w-alice\",\"subscriptionTypeId\":" + jsonQuote(s.subscriptionType.at("monthly")) +
                 ",\"startDate\":\"2023-10-09T12:00:00Z\",\"amount\":\"12.345\",\"customRange\":\"-3\"}");
    const std::string sub = created["id"].GetString();
    EXPECT_STREQ(created["subscriptionType"]["type"].GetString(), "monthly");
    EXPECT_STREQ(created["lastTransactionDate"].GetString(), "0001-01-01T00:00:00Z");
    EXPECT_TRUE(created["wallet"].IsNull());
    EXPECT_TRUE(created["transactionType"].IsNull());
    EXPECT_EQ(static_cast<float>(created["amount"].GetDouble()), 12.35f);
    EXPECT_EQ(created["customRange"].GetInt64(), 1);  // a negative step count is stored as 1
    EXPECT_EQ(s.sql("SELECT custom_range FROM subscriptions").at(0, 0), "1");

    const std::vector<std::string> four{"2023-10-09 12:00:00", "2023-11-09 12:00:00", "2023-12-09 12:00:00",
                                        "2024-01-09 12:00:00"};
    EXPECT_EQ(s.occurrences(sub), four);
    EXPECT_EQ(s.lastTransactionDate(sub), "2024-01-09 12:00:00");

    // Listings catch up again, find nothing new and leave the last date alone.
    for (int i = 0; i < 2; ++i) {
        auto list = s.ok("GET", "/v1/transaction?embed=Subscription", a);
        EXPECT_EQ(list["totalRecords"].GetInt64(), 4);
        for (const auto& t : list["items"].GetArray()) {
            EXPECT_STREQ(t["subscriptionId"].GetString(), sub.c_str());
            EXPECT_STREQ(t["wallet"]["id"].GetString(), w.c_str());
            EXPECT_STREQ(t["subscription"]["id"].GetString(), sub.c_str());
            EXPECT_EQ(static_cast<float>(t["amount"].GetDouble()), 12.35f);
        }
        s.ok("GET", "/v1/subscription", a);
        s.ok("GET", "/v1/subscription/" + sub, a);
        header(s, a);
    }
    EXPECT_EQ(s.occurrences(sub), four);
    EXPECT_EQ(s.lastTransactionDate(sub), "2024-01-09 12:00:00");

    // A read answers the record as read plus the type the catch-up loaded.
    auto one = s.ok("GET", "/v1/subscription/" + sub, a);
    EXPECT_STREQ(one["subscriptionType"]["type"].GetString(), "monthly");
    EXPECT_TRUE(one["wallet"].IsNull());
    EXPECT_STREQ(s.ok("GET", "/v1/subscription/" + sub + "?embed=Wallet", a)["wallet"]["id"].GetString(), w.c_str());

    // A start in the future stores nothing; a missing start is now and stores one at once.
    auto later = s.newSubscription(a, w, "daily", "2024-01-10T12:30:00Z", "1");
    EXPECT_TRUE(s.occurrences(later).empty());
    auto nowSub =
        s.ok("POST", "/v1/subscription", a,
             "{\"walletId\":\"w-alice\",\"subscriptionTypeId\":" + jsonQuote(s.subscriptionType.at("weekly")) + "}");
    EXPECT_EQ(s.occurrences(nowSub["id"].GetString()).size(), 1u);

    // Rows stored with a step count below 1 still end their walk, stepping by 1.
    s.sql(
        "INSERT INTO subscriptions (id, start_date, subscription_type_id, custom_range, wallet_id, amount) VALUES "
        "('stored-zero', '2024-01-05 12:00:00+00', '" +
        s.subscriptionType.at("daily") +
        "', 0, 'w-alice', 1), "
        "('stored-negative', '2024-01-08 12:00:00+00', '" +
        s.subscriptionType.at("daily") + "', -7, 'w-alice', 1)");
    s.ok("GET", "/v1/subscription", a);
    EXPECT_EQ(s.occurrences("stored-zero").size(), 6u);
    EXPECT_EQ(s.occurrences("stored-negative").size(), 3u);

    // The listing's walletId condition is qualified, so embedding Subscription does not make it ambiguous.
    auto byWallet = s.ok("GET", "/v1/transaction?walletId=w-alice&embed=Subscription&rpp=-1", a);
    EXPECT_EQ(byWallet["totalRecords"].GetInt64(), 4 + 1 + 6 + 3);
}

TEST(CatchUp, MonthlyFromTheEndOfJanuaryStaysOnTheNormalisedDay) {
    REQUIRE_TEST_DATABASE();
    auto s = Service::start("normalise", "UTC", "2024-04-10T12:00:00Z");
    auto a = s.user("alice");
    const std::string w = s.wallet("alice", "w-alice");
    const std::string leap = s.newSubscription(a, w, "monthly", "2024-01-31T09:00:00Z", "1");
    EXPECT_EQ(s.occurrences(leap),
              (std::vector<std::string>{"2024-01-31 09:00:00", "2024-03-02 09:00:00", "2024-04-02 09:00:00"}));
    const std::string common = s.newSubscription(a, w, "monthly", "2023-01-31T09:00:00Z", "1");
    auto got = s.occurrences(common);
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
              (std::vector<std::string>{"2023-01-31 09:00:00", "2023-03-03 09:00:00", "2023-04-03 09:00:00",
                                        "2023-05-03 09:00:00"}));
}

TEST(Ownership, AnotherUsersSubscriptionsAndTransactionsDoNotExist) {
    REQUIRE_TEST_DATABASE();
    auto s = Service::start("ownership");
    auto a = s.user("alice");
    auto b = s.user("bob");
    const std::string wa = s.wallet("alice", "w-alice");
    const std::string wb = s.wallet("bob", "w-bob");
    const std::string sub =
        s.newSubscription(a, wa, "monthly", "2023-01-15T10:00:00Z", "5", "gain", ",\"description\":\"rent\"");
    const std::string tx = s.newTransaction(a, wa, "2023-06-01T10:00:00Z", "7", s.transactionType.at("gain"));
    const int64_t stored = s.count("SELECT count(*) FROM transactions");

    // Reads answer the requested id and nothing else.
    auto readSub = s.ok("GET", "/v1/subscription/" + sub + "?embed=Wallet", b);
    EXPECT_STREQ(readSub["id"].GetString(), sub.c_str());
    EXPECT_STREQ(readSub["walletId"].GetString(), "");
    EXPECT_TRUE(readSub["subscriptionType"].IsNull());
    EXPECT_TRUE(readSub["wallet"].IsNull());
    auto readTx = s.ok("GET", "/v1/transaction/" + tx + "?embed=Wallet", b);
    EXPECT_STREQ(readTx["id"].GetString(), tx.c_str());
    EXPECT_STREQ(readTx["walletId"].GetString(), "");
    EXPECT_EQ(static_cast<float>(readTx["amount"].GetDouble()), 0);
    // ... while the owner reads them with the wallet only when embedded.
    auto own = s.ok("GET", "/v1/transaction/" + tx, a);
    EXPECT_EQ(static_cast<float>(own["amount"].GetDouble()), 7);
    EXPECT_TRUE(own["wallet"].IsNull());
    EXPECT_STREQ(s.ok("GET", "/v1/transaction/" + tx + "?embed=Wallet,TransactionType", a)["wallet"]["id"].GetString(),
                 wa.c_str());

    // Writes are refused alike for another user's record and a missing one,
    // and change nothing.
    const std::string noSub = R"(404 {"errorCode":"404203","message":"Subscription not found","statusCode":404})";
    const std::string noTx = R"(404 {"errorCode":"404202","message":"Transaction not found","statusCode":404})";
    const std::string noWallet = R"(404 {"errorCode":"404201","message":"Wallet not found","statusCode":404})";
    auto answer = [&](const std::string& method, const std::string& path, const harness::Headers& who,
                      const std::string& body) {
        auto r = s.call(method, path, who, body);
        return std::to_string(r.status) + " " + r.body;
    };
    for (const std::string& id : {sub, std::string("no-such-id")}) {
        EXPECT_EQ(
            answer("PUT", "/v1/subscription/" + id, b, "{\"description\":\"mine\",\"hasEnd\":true,\"amount\":\"9\"}"),
            noSub);
        EXPECT_EQ(answer("PUT", "/v1/subscription/end/" + id, b, "{}"), noSub);
    }
    for (const std::string& id : {tx, std::string("no-such-id")})
        EXPECT_EQ(answer("PUT", "/v1/transaction/" + id, b, "{\"description\":\"mine\",\"amount\":\"9\"}"), noTx);
    EXPECT_EQ(answer("PUT", "/v1/subscription/" + sub, a, "{\"walletId\":\"w-bob\"}"), noWallet);
    EXPECT_EQ(answer("PUT", "/v1/transaction/" + tx, a, "{\"walletId\":\"w-bob\",\"amount\":\"3\"}"), noWallet);
    EXPECT_EQ(
        answer("POST", "/v1/subscription", b,
               "{\"walletId\":\"w-alice\",\"subscriptionTypeId\":" + jsonQuote(s.subscriptionType.at("daily")) + "}"),
        noWallet);
    EXPECT_EQ(answer("POST", "/v1/transaction", b, "{\"walletId\":\"w-alice\",\"amount\":\"1\"}"), noWallet);
    EXPECT_EQ(
        s.sql("SELECT description, coalesce(\"hasEnd\", false)::text, amount::text, wallet_id FROM subscriptions").rows,
        (std::vector<std::vector<std::optional<std::string>>>{{"rent", "false", "5", "w-alice"}}));
    EXPECT_EQ(
        s.sql("SELECT coalesce(description, ''), amount::text, wallet_id FROM transactions WHERE id = '" + tx + "'")
            .rows,
        (std::vector<std::vector<std::optional<std::string>>>{{"", "7", "w-alice"}}));
    EXPECT_EQ(s.count("SELECT count(*) FROM transactions"), stored);

    // Lists and the header see nothing of alice's.
    EXPECT_EQ(s.ok("GET", "/v1/transaction", b)["totalRecords"].GetInt64(), 0);
    EXPECT_EQ(s.ok("GET", "/v1/subscription", b)["totalRecords"].GetInt64(), 0);
    EXPECT_EQ(s.ok("GET", "/v1/subscription?walletId=w-alice", b)["totalRecords"].GetInt64(), 0);
    EXPECT_EQ(header(s, b), R"({"walletId":"","currentBalance":0,"lastMonth":0,"nextMonth":0,"currency":"USD"})");
    EXPECT_EQ(header(s, b, "?walletId=w-alice"),
              R"({"walletId":"w-alice","currentBalance":0,"lastMonth":0,"nextMonth":0,"currency":"USD"})");

    // The owner's own edits go through, writing only what is not zero.
    auto edited =
        s.ok("PUT", "/v1/subscription/" + sub, a, "{\"id\":\"other\",\"description\":\"flat\",\"amount\":\"0.004\"}");
    EXPECT_STREQ(edited["id"].GetString(), sub.c_str());
    EXPECT_STREQ(edited["dateCreated"].GetString(), "0001-01-01T00:00:00Z");
    s.ok("PUT", "/v1/subscription/end/" + sub, a, "{}");
    EXPECT_EQ(s.sql("SELECT description, \"hasEnd\"::text, amount::text FROM subscriptions").rows,
              (std::vector<std::vector<std::optional<std::string>>>{{"flat", "true", "5"}}));
    auto te = s.ok("PUT", "/v1/transaction/" + tx, a, "{\"id\":\"other\",\"description\":\"salary\",\"amount\":0}");
    EXPECT_STREQ(te["id"].GetString(), tx.c_str());
    EXPECT_STREQ(te["transactionDate"].GetString(), "0001-01-01T00:00:00Z");
    EXPECT_EQ(static_cast<float>(te["amount"].GetDouble()), 0);
    EXPECT_EQ(s.sql("SELECT description, amount::text, wallet_id, (transaction_date = '2023-06-01T10:00:00Z')::text "
                    "FROM transactions WHERE id = '" +
                    tx + "'")
                  .rows,
              (std::vector<std::vector<std::optional<std::string>>>{{"salary", "7", "w-alice", "true"}}));
}

TEST(Amounts, NotFiniteIsRefusedAndNothingChanges) {
    REQUIRE_TEST_DATABASE();
    auto s = Service::start("amounts");
    auto a = s.user("alice");
    const std::string w = s.wallet("alice", "w-alice");
    const std::string sub = s.newSubscription(a, w, "yearly", "2023-01-15T10:00:00Z", "5");
    const std::string tx = s.newTransaction(a, w, "2023-06-01T10:00:00Z", "7", s.transactionType.at("gain"));
    const auto before = s.sql("SELECT id, amount::text FROM transactions ORDER BY id").rows;
    const auto subsBefore = s.sql("SELECT id, amount::text FROM subscriptions ORDER BY id").rows;

    struct Case {
        std::string method, path, body;
    };
    const Case cases[] = {
        {"POST", "/v1/transaction", "walletId=w-alice&amount=NaN"},
        {"POST", "/v1/transaction", "walletId=w-alice&amount=Inf"},
        {"POST", "/v1/transaction", "{\"walletId\":\"w-alice\",\"amount\":1e39}"},
        {"PUT", "/v1/transaction/" + tx, "amount=-Infinity"},
        {"PUT", "/v1/transaction/" + tx, "{\"amount\":\"-1e39\"}"},
        {"POST", "/v1/subscription", "walletId=w-alice&amount=nan"},
        {"POST", "/v1/subscription", "{\"walletId\":\"w-alice\",\"amount\":\"3.5e38\"}"},
        {"PUT", "/v1/subscription/" + sub, "amount=inf"},
        {"PUT", "/v1/subscription/" + sub, "{\"amount\":1e300}"},
    };
    for (const auto& c : cases) {
        auto r = s.call(c.method, c.path, a, c.body);
        EXPECT_EQ(r.status, 400) << c.method << " " << c.path << " " << c.body;
        EXPECT_EQ(r.body, R"({"errorCode":"400201","message":"Invalid amount","statusCode":400})") << c.body;
    }
    EXPECT_EQ(s.sql("SELECT id, amount::text FROM transactions ORDER BY id").rows, before);
    EXPECT_EQ(s.sql("SELECT id, amount::text FROM subscriptions ORDER BY id").rows, subsBefore);

    // Finite amounts are rounded to cents on the way in.
    auto t = s.ok("POST", "/v1/transaction", a, "walletId=w-alice&amount=-0.125");
    EXPECT_EQ(static_cast<float>(t["amount"].GetDouble()), -0.13f);
    EXPECT_EQ(
        static_cast<float>(
            s.ok("POST", "/v1/subscription", a, "{\"walletId\":\"w-alice\",\"amount\":10.005}")["amount"].GetDouble()),
        10.01f);
}

// The service's clock reads 2024-01-10 12:00 in New York: the months run
// from local midnight on the 1st (05:00 UTC).
TEST(Header, SumsByMonthInTheLocalZone) {
    REQUIRE_TEST_DATABASE();
    auto s = Service::start("header", "America/New_York", "2024-01-10T12:00:00-05:00");
    auto a = s.user("alice");
    const std::string w = s.wallet("alice", "w-alice");
    const std::string gain = s.transactionType.at("gain"), expense = s.transactionType.at("expense");
    s.sql("INSERT INTO \"transactionTypes\" VALUES ('user-expense', now(), now(), 'Mine', 'Expense')");

    s.newTransaction(a, w, "2023-12-31T23:59:59.999999-05:00", "2", gain);  // last month
    s.newTransaction(a, w, "2024-01-01T00:00:00-05:00", "1", gain);         // current month from its first instant
    s.newTransaction(a, w, "2024-01-05T10:00:00-05:00", "100", gain);
    s.newTransaction(a, w, "2024-01-06T10:00:00-05:00", "30", expense);
    s.newTransaction(a, w, "2024-01-07T10:00:00-05:00", "16", "user-expense");  // "Expense" is no expense
    s.newTransaction(a, w, "2024-02-01T00:00:00-05:00", "4", gain);             // next month only
    s.newTransaction(a, w, "2024-03-01T00:00:00-05:00", "8", gain);             // after next month: nowhere
    // Due on the 25th: December's is stored, January's is neither stored nor
    // projected yet, February's is projected.
    s.newSubscription(a, w, "monthly", "2023-12-25T09:00:00-05:00", "50");
    // Ends on 10 February: its February occurrence is not projected.
    s.newSubscription(a, w, "monthly", "2023-12-25T09:00:00-05:00", "20", "expense",
                      ",\"hasEnd\":true,\"endDate\":\"2024-02-10T00:00:00-05:00\"");

    // last = 2 + 50 - 20; current = last + 1 + 100 - 30 + 16; next = current + 4 + 50.
    const std::string expect =
        R"({"walletId":"","currentBalance":119,"lastMonth":32,"nextMonth":173,"currency":"USD"})";
    EXPECT_EQ(header(s, a), expect);
    EXPECT_EQ(header(s, a), expect);  // projections are never stored
    EXPECT_EQ(s.count("SELECT count(*) FROM transactions WHERE subscription_id IS NOT NULL"), 2);
    EXPECT_EQ(header(s, a, "?walletId=w-alice"),
              R"({"walletId":"w-alice","currentBalance":119,"lastMonth":32,"nextMonth":173,"currency":"USD"})");
    EXPECT_EQ(header(s, a, "?walletId=nope"),
              R"({"walletId":"nope","currentBalance":0,"lastMonth":0,"nextMonth":0,"currency":"USD"})");
}

TEST(Header, SumsInSinglePrecisionWalletByWallet) {
    REQUIRE_TEST_DATABASE();
    auto s = Service::start("floats", "UTC", "2024-01-10T12:00:00Z");
    auto a = s.user("alice");
    const std::string w1 = s.wallet("alice", "w-one");
    const std::string gain = s.transactionType.at("gain");
    for (int i = 0; i < 100; ++i) s.newTransaction(a, w1, "2024-01-05T10:00:00Z", "0.01", gain);
    EXPECT_EQ(header(s, a),
              R"({"walletId":"","currentBalance":0.99999934,"lastMonth":0,"nextMonth":0.99999934,"currency":"USD"})");

    // A second wallet, first met after the first: the figures are the totals,
    // folded in that order with float operands.
    const std::string w2 = s.wallet("alice", "w-two");
    s.newTransaction(a, w2, "2023-12-05T10:00:00Z", "0.1", gain);
    s.newTransaction(a, w2, "2024-01-05T10:00:00Z", "0.2", gain);
    s.newTransaction(a, w2, "2024-02-05T10:00:00Z", "0.3", gain);
    s.newTransaction(a, w1, "2023-11-05T10:00:00Z", "0.7", gain);
    float g1c = 0, g1l = 0.7f;
    for (int i = 0; i < 100; ++i) g1c += 0.01f;
    const float g1n = 0, g2l = 0.1f, g2c = 0.2f, g2n = 0.3f;
    float last = 0, cur = 0, next = 0;
    last = last + g1l;
    cur = (g1c + g1l) + cur;
    next = ((g1n + g1c) + g1l) + next;
    last = last + g2l;
    cur = (g2c + g2l) + cur;
    next = ((g2n + g2c) + g2l) + next;
    auto j = harness::parseJson(header(s, a));
    EXPECT_EQ(static_cast<float>(j["lastMonth"].GetDouble()), last);
    EXPECT_EQ(static_cast<float>(j["currentBalance"].GetDouble()), cur);
    EXPECT_EQ(static_cast<float>(j["nextMonth"].GetDouble()), next);
}

// A series gives the same instants at creation and at every later catch-up,
// in this process or a later one, whatever the server's zone (daylight-saving
// changes in between) and the database's: each period is stored once and
// counted once.
TEST(CatchUp, EveryWalkOfASeriesGivesTheSameInstants) {
    REQUIRE_TEST_DATABASE();
    struct Case {
        const char* name;
        const char* tz;
        const char* databaseZone;  // "" : the cluster's UTC
        const char* now;           // in the zone tz
        const char* code;
        const char* start;
        std::vector<std::string> expect;  // UTC
        const char* current;              // the header's currentBalance
        const char* later = nullptr;      // a second process catches up from then on
        std::vector<std::string> expectLater{};
        const char* currentLater = nullptr;
    };
    const Case cases[] = {
        {"monthly over the spring change",
         "Europe/Berlin",
         "",
         "2024-04-20T12:00:00+02:00",
         "monthly",
         "2024-01-15T12:00:00+01:00",
         {"2024-01-15 11:00:00", "2024-02-15 11:00:00", "2024-03-15 11:00:00", "2024-04-15 11:00:00"},
         "40"},
        {"daily over the spring change",
         "Europe/Berlin",
         "",
         "2024-04-02T14:00:00+02:00",
         "daily",
         "2024-03-29T12:00:00+01:00",
         {"2024-03-29 11:00:00", "2024-03-30 11:00:00", "2024-03-31 11:00:00", "2024-04-01 11:00:00",
          "2024-04-02 11:00:00"},
         "50"},
        {"weekly over the autumn change",
         "America/New_York",
         "",
         "2024-11-20T12:00:00-05:00",
         "weekly",
         "2024-10-15T08:00:00-04:00",
         {"2024-10-15 12:00:00", "2024-10-22 12:00:00", "2024-10-29 12:00:00", "2024-11-05 12:00:00",
          "2024-11-12 12:00:00", "2024-11-19 12:00:00"},
         "60"},
        {"monthly with the database in another zone",
         "UTC",
         "Asia/Kolkata",
         "2024-04-20T12:00:00Z",
         "monthly",
         "2024-01-31T22:00:00Z",
         {"2024-01-31 22:00:00", "2024-03-02 22:00:00", "2024-04-02 22:00:00"},
         "30",
         "2024-05-10T12:00:00Z",
         {"2024-01-31 22:00:00", "2024-03-02 22:00:00", "2024-04-02 22:00:00", "2024-05-02 22:00:00"},
         "40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Service::start("samewalk", c.tz, c.now, {.frozen = false, .databaseZone = c.databaseZone});
        auto a = s.user("alice");
        const std::string w = s.wallet("alice", "w-alice");
        const std::string sub = s.newSubscription(a, w, c.code, c.start, "10");
        EXPECT_EQ(s.occurrences(sub), c.expect);
        // Later catch-ups walk the stored row as the database reports it.
        s.ok("GET", "/v1/transaction", a);
        s.ok("GET", "/v1/subscription", a);
        s.ok("GET", "/v1/subscription/" + sub, a);
        auto h = harness::parseJson(header(s, a));
        EXPECT_EQ(s.occurrences(sub), c.expect);
        EXPECT_EQ(s.lastTransactionDate(sub), c.expect.back());
        EXPECT_EQ(harness::jsonText(h["currentBalance"]), c.current);
        if (!c.later) continue;

        s.restart(c.later);
        a = s.bearer("alice");
        s.ok("GET", "/v1/transaction", a);
        s.ok("GET", "/v1/subscription", a);
        auto later = harness::parseJson(header(s, a));
        EXPECT_EQ(s.occurrences(sub), c.expectLater);
        EXPECT_EQ(s.lastTransactionDate(sub), c.expectLater.back());
        EXPECT_EQ(harness::jsonText(later["currentBalance"]), c.currentLater);
    }
}

// The header's own check for new occurrences never skips one that is due:
// the clock stands still exactly at the next occurrence, or half an hour
// after a daily one on the day the clocks go back.
TEST(Header, CatchesUpAnOccurrenceDueNow) {
    REQUIRE_TEST_DATABASE();
    struct Case {
        const char* name;
        const char* tz;
        const char* now;  // frozen, in the zone tz
        const char* code;
        const char* start;  // UTC, also the one occurrence stored already
        const char* due;    // UTC
        const char* header;
    };
    const Case cases[] = {
        {"next monthly occurrence exactly now", "UTC", "2024-01-10T12:00:00Z", "monthly", "2023-12-10 12:00:00",
         "2024-01-10 12:00:00",
         R"({"walletId":"","currentBalance":20,"lastMonth":10,"nextMonth":30,"currency":"USD"})"},
        {"daily after the autumn change", "Europe/Berlin", "2024-10-27T11:30:00+01:00", "daily", "2024-10-26 10:00:00",
         "2024-10-27 10:00:00",
         R"({"walletId":"","currentBalance":20,"lastMonth":0,"nextMonth":320,"currency":"USD"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Service::start("hasnew", c.tz, c.now, {.frozen = true, .databaseZone = ""});
        auto a = s.user("alice");
        s.wallet("alice", "w-alice");
        s.sql(
            "INSERT INTO subscriptions (id, date_created, start_date, subscription_type_id, custom_range, wallet_id, "
            "transaction_type_id, amount, last_transaction_date) VALUES ('sub', now(), '" +
            std::string(c.start) + "+00', '" + s.subscriptionType.at(c.code) + "', 1, 'w-alice', '" +
            s.transactionType.at("gain") + "', 10, '" + c.start + "+00')");
        s.sql(
            "INSERT INTO transactions (id, date_created, transaction_date, wallet_id, transaction_type_id, amount, "
            "subscription_id) VALUES ('first', now(), '" +
            std::string(c.start) + "+00', 'w-alice', '" + s.transactionType.at("gain") + "', 10, 'sub')");
        EXPECT_EQ(header(s, a), c.header);
        EXPECT_EQ(s.occurrences("sub"), (std::vector<std::string>{c.start, c.due}));
        EXPECT_EQ(s.lastTransactionDate("sub"), c.due);
    }
}

// A number JSON cannot carry (sums past the single-precision range, or a
// NaN put into a table by hand) is answered as null, the rest of the answer
// intact, with one log line naming the record and the field.
TEST(Answers, NonFiniteNumbersAreWrittenAsNull) {
    REQUIRE_TEST_DATABASE();
    auto s = Service::start("nonfinite", "UTC", "2024-01-10T12:00:00Z");
    auto a = s.user("alice");
    const std::string w = s.wallet("alice", "w-alice");
    const std::string gain = s.transactionType.at("gain");
    s.newTransaction(a, w, "2024-01-05T10:00:00Z", "3e38", gain);
    s.newTransaction(a, w, "2024-01-06T10:00:00Z", "3e38", gain);
    EXPECT_EQ(header(s, a), R"({"walletId":"","currentBalance":null,"lastMonth":0,"nextMonth":null,"currency":"USD"})");

    const std::string tx = s.newTransaction(a, w, "2023-12-01T10:00:00Z", "5", gain);
    s.sql("UPDATE transactions SET amount = 'NaN' WHERE id = '" + tx + "'");
    auto one = s.call("GET", "/v1/transaction/" + tx, a);
    ASSERT_EQ(one.status, 200) << one.body;
    auto j = one.json();
    EXPECT_TRUE(j["amount"].IsNull());
    EXPECT_STREQ(j["id"].GetString(), tx.c_str());
    EXPECT_STREQ(j["transactionDate"].GetString(), "2023-12-01T10:00:00Z");
    auto list = s.ok("GET", "/v1/transaction", a);
    EXPECT_EQ(list["totalRecords"].GetInt64(), 3);
    int nulls = 0;
    for (const auto& t : list["items"].GetArray()) nulls += t["amount"].IsNull();
    EXPECT_EQ(nulls, 1) << harness::jsonText(list);
    EXPECT_EQ(header(s, a),
              R"({"walletId":"","currentBalance":null,"lastMonth":null,"nextMonth":null,"currency":"USD"})");

    const std::string log = s.api.process->stderrText();
    EXPECT_NE(log.find("Error occured. json: +Inf written as null in field currentBalance of WalletHeader\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Error occured. json: NaN written as null in field amount of Transaction " + tx + "\n"),
              std::string::npos)
        << log;
}

// An instant the database cannot keep (or would give back in year 10000) is
// refused by every decoder with the bind-error answer, and nothing is stored;
// the bounds themselves are stored and read back as written.
TEST(Instants, OutsideTheStorableRangeAreRefused) {
    REQUIRE_TEST_DATABASE();
    auto s = Service::start("instantrange");
    auto a = s.user("alice");
    s.wallet("alice", "w-alice");
    struct Case {
        const char* path;
        const char* contentType;
        std::string body;
        const char* field;
    };
    const Case cases[] = {
        {"/v1/transaction", "application/json",
         R"({"walletId":"w-alice","transactionDate":"0001-01-01T00:00:00+01:00"})",
         "NewTransactionBody.transactionDate"},
        {"/v1/transaction", "application/json", R"({"walletId":"w-alice","transactionDate":"0000-06-01T00:00:00Z"})",
         "NewTransactionBody.transactionDate"},
        {"/v1/transaction", "application/x-www-form-urlencoded",
         "walletId=w-alice&transactionDate=9999-12-31T23:59:59.999999999Z", "NewTransactionBody.transactionDate"},
        {"/v1/transaction", "application/xml",
         "<T><WalletID>w-alice</WalletID><TransactionDate>9999-12-31T23:59:59.9999999Z</TransactionDate></T>",
         "NewTransactionBody.TransactionDate"},
        {"/v1/subscription?StartDate=0000-12-31T23:59:59Z", "", "", "NewSubscriptionBody.StartDate"},
    };
    for (const auto& c : cases) {
        harness::Headers h = a;
        if (*c.contentType) h.emplace_back("Content-Type", c.contentType);
        auto r = s.api.request("POST", c.path, c.body, h);
        EXPECT_EQ(r.status, 400) << c.body << ": " << r.body;
        auto j = r.json();
        ASSERT_TRUE(j.IsObject() && j.HasMember("error") && j.MemberCount() == 1) << r.body;
        EXPECT_NE(std::string(j["error"].GetString()).find(c.field), std::string::npos) << r.body;
    }
    EXPECT_EQ(s.count("SELECT count(*) FROM transactions"), 0);
    EXPECT_EQ(s.count("SELECT count(*) FROM subscriptions"), 0);

    for (const char* bound : {"9999-12-31T23:59:59.999999Z", "0001-01-01T00:00:01Z"}) {
        const std::string id = s.newTransaction(a, "w-alice", bound, "1", s.transactionType.at("gain"));
        EXPECT_STREQ(s.ok("GET", "/v1/transaction/" + id, a)["transactionDate"].GetString(), bound);
    }
}

// Read-back instants always mean the stored instant, also where the
// database's zone had an offset with seconds (local mean time before 1900s
// standard time): such an instant is written in UTC.
TEST(Instants, ReadBackMeansTheStoredInstant) {
    REQUIRE_TEST_DATABASE();
    struct Case {
        const char* databaseZone;
        const char* sent;
        const char* answered;
    };
    const Case cases[] = {
        {"Europe/Amsterdam", "1900-01-01T00:00:00Z", "1900-01-01T00:00:00Z"},
        {"America/Sao_Paulo", "1900-01-01T00:00:00Z", "1900-01-01T00:00:00Z"},
        {"Europe/Amsterdam", "2024-06-01T10:00:00Z", "2024-06-01T12:00:00+02:00"},
        {"Europe/Amsterdam", "1899-06-01T08:00:00.25Z", "1899-06-01T08:00:00.25Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.databaseZone) + " " + c.sent);
        auto s = Service::start("readback", "UTC", nullptr, {.frozen = false, .databaseZone = c.databaseZone});
        auto a = s.user("alice");
        s.wallet("alice", "w-alice");
        const std::string id = s.newTransaction(a, "w-alice", c.sent, "1", s.transactionType.at("gain"));
        EXPECT_STREQ(s.ok("GET", "/v1/transaction/" + id, a)["transactionDate"].GetString(), c.answered);
    }
}

// The header's figures against the row-by-row single-precision fold over
// the rows in table order (the order a scan of the table returns them; the
// plain read's own plan can be any, such as a hash join that returns them
// scrambled while the table has no statistics yet), on 12,000
// rows of three interleaved wallets with amounts of mixed magnitude and
// sign, some without type, date or amount. The fixture is one where the
// order matters: folding the same rows backwards, or in double precision,
// gives other figures.
TEST(Header, FiguresAreTheRowByRowFoldOverManyRows) {
    REQUIRE_TEST_DATABASE();
    auto s = Service::start("fold", "UTC", "2024-01-10T12:00:00Z");
    auto a = s.user("alice");
    s.user("bob");
    for (const char* w : {"w0", "w1", "w2"}) s.wallet("alice", w);
    s.wallet("bob", "w-bob");
    const std::string gain = s.transactionType.at("gain"), expense = s.transactionType.at("expense");
    s.sql(
        "INSERT INTO transactions (id, wallet_id, transaction_type_id, amount, transaction_date) "
        "SELECT 't' || i, 'w' || ((i * 7) % 3), "
        "CASE i % 5 WHEN 0 THEN NULL WHEN 1 THEN '" +
        expense + "' WHEN 2 THEN '" + expense + "' ELSE '" + gain +
        "' END, "
        "CASE WHEN i % 997 = 0 THEN NULL "
        "ELSE ((((i * 7919) % 20011) - 10005) / 7.0 * power(10::float8, (i % 9) - 4))::real END, "
        "CASE WHEN i % 1009 = 0 THEN NULL ELSE timestamptz '2023-10-01 00:00:00Z' + (i % 200) * interval '1 day' "
        "+ (i % 86400) * interval '1 second' END "
        "FROM generate_series(1, 12000) AS i");
    // Another user's rows are in no figure.
    s.sql(
        "INSERT INTO transactions (id, wallet_id, amount, transaction_date) "
        "SELECT 'b' || i, 'w-bob', 1e6, timestamptz '2024-01-02 00:00:00Z' FROM generate_series(1, 100) AS i");

    const auto fom = *platform::clock::parseRFC3339("2024-01-01T00:00:00Z");
    const auto fonm = *platform::clock::parseRFC3339("2024-02-01T00:00:00Z");
    const auto foman = *platform::clock::parseRFC3339("2024-03-01T00:00:00Z");
    auto rowsOf = [&](const std::string& walletCondition) {
        return foldRows(s.sql(
            "SET max_parallel_workers_per_gather = 0; SET enable_sort = off; "
            "SELECT t.wallet_id, t.amount, tt.type, t.transaction_date FROM transactions t "
            "JOIN wallets w ON w.id = t.wallet_id LEFT JOIN \"transactionTypes\" tt ON tt.id = t.transaction_type_id "
            "WHERE w.user_id = 'alice'" +
            walletCondition + " ORDER BY t.ctid"));
    };
    auto figures = [&](const std::string& query) { return headerFigures(s, a, query); };

    const auto all = rowsOf("");
    ASSERT_EQ(all.size(), 12000u);
    const auto expected = fold(all, fom, fonm, foman, float{});
    EXPECT_EQ(figures(""), expected);
    // The fixture tells orders and precisions apart.
    EXPECT_NE(fold(std::vector<FoldRow>(all.rbegin(), all.rend()), fom, fonm, foman, float{}), expected);
    EXPECT_NE(fold(all, fom, fonm, foman, double{}), expected);

    const auto one = rowsOf(" AND t.wallet_id = 'w1'");
    ASSERT_EQ(one.size(), 4000u);
    EXPECT_EQ(figures("?walletId=w1"), fold(one, fom, fonm, foman, float{}));
}

// The header's figures against the same fold over the caller's rows in
// table order, wallets in the order of their first row, on random
// histories: four wallets' rows interleaved at random, creation stamps
// unrelated to table order (an index on the wallet and its creation date
// keeps another order), a share of the rows deleted and the space they
// held taken by later rows and edited rows, amounts of mixed magnitude and sign,
// some without amount, type or date, some of a user's own type "Expense"
// (which adds). Each history is summed before and after VACUUM ANALYZE
// (which changes what the planner knows), for all wallets and each one.
TEST(Header, FiguresAreTheTableOrderFoldOnRandomHistories) {
    REQUIRE_TEST_DATABASE();
    auto s = Service::start("foldrandom", "UTC", "2024-01-10T12:00:00Z");
    auto a = s.user("alice");
    s.user("bob");
    const std::vector<std::string> wallets{"wa", "wb", "wc", "wd"};
    for (const auto& w : wallets) s.wallet("alice", w);
    s.wallet("bob", "w-bob");
    const std::string gain = s.transactionType.at("gain"), expense = s.transactionType.at("expense");
    s.sql("INSERT INTO \"transactionTypes\" (id, name, type) VALUES ('tt-own', 'Own', 'Expense')");
    const auto fom = *platform::clock::parseRFC3339("2024-01-01T00:00:00Z");
    const auto fonm = *platform::clock::parseRFC3339("2024-02-01T00:00:00Z");
    const auto foman = *platform::clock::parseRFC3339("2024-03-01T00:00:00Z");

    // `count` random rows, numbered from `from`.
    auto insert = [&](int from, int count) {
        return "INSERT INTO transactions (id, date_created, wallet_id, transaction_type_id, amount, "
               "transaction_date) SELECT 'r' || i, timestamptz '2023-01-01 00:00:00Z' + random() * interval '300 "
               "days', "
               "(ARRAY['wa', 'wb', 'wc', 'wd', 'w-bob'])[1 + floor(random() * 5)::int], "
               "(ARRAY[NULL, '" +
               expense + "', '" + expense + "', '" + gain +
               "', 'tt-own'])[1 + floor(random() * 5)::int], "
               "CASE WHEN random() < 0.01 THEN NULL "
               "ELSE ((random() - 0.5) * power(10::float8, floor(random() * 9) - 3))::real END, "
               "CASE WHEN random() < 0.01 THEN NULL "
               "ELSE timestamptz '2023-10-01 00:00:00Z' + random() * interval '160 days' END "
               "FROM generate_series(" +
               std::to_string(from) + ", " + std::to_string(from + count - 1) + ") AS i";
    };
    int creationOrderDiffers = 0;
    for (int seed = 1; seed <= 4; ++seed) {
        const std::string setseed = "SELECT setseed(" + std::to_string(seed / 10.0) + "); ";
        s.sql("DELETE FROM transactions");
        s.sql("VACUUM transactions");
        s.sql(setseed + insert(0, 6000) + "; DELETE FROM transactions WHERE random() < 0.25");
        s.sql("VACUUM transactions");
        // An edit of an indexed column gives the row a new index entry and
        // place; one in place would keep its first place, which ctid no
        // longer shows.
        s.sql(setseed +
              "UPDATE transactions SET date_created = date_created + interval '1 second' "
              "WHERE random() < 0.15; " +
              insert(6000, 1500));
        for (const std::string phase : {"as written", "after VACUUM ANALYZE", "beyond the float range"}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + phase);
            if (phase == "after VACUUM ANALYZE") s.sql("VACUUM ANALYZE");
            // Next month's sum of one wallet overflows: the rows are then
            // folded by the service, and the other figures stay finite.
            if (phase == "beyond the float range")
                s.sql(
                    "INSERT INTO transactions (id, wallet_id, amount, transaction_date) SELECT 'big' || i, 'wb', 3e38, "
                    "timestamptz '2024-02-15 00:00:00Z' FROM generate_series(1, 2) AS i");
            const auto rows =
                foldRows(s.sql("SELECT t.wallet_id, t.amount, tt.type, t.transaction_date FROM transactions t "
                               "JOIN wallets w ON w.id = t.wallet_id "
                               "LEFT JOIN \"transactionTypes\" tt ON tt.id = t.transaction_type_id "
                               "WHERE w.user_id = 'alice' ORDER BY t.ctid"));
            ASSERT_GT(rows.size(), 4000u);
            const auto expected = fold(rows, fom, fonm, foman, float{});
            EXPECT_EQ(headerFigures(s, a, ""), expected);
            for (const auto& w : wallets) {
                std::vector<FoldRow> own;
                for (const auto& r : rows)
                    if (r.wallet == w) own.push_back(r);
                EXPECT_EQ(headerFigures(s, a, "?walletId=" + w), fold(own, fom, fonm, foman, float{})) << w;
            }
            // The same rows with the wallets taken in the order they were made.
            auto byCreation = rows;
            std::stable_sort(byCreation.begin(), byCreation.end(),
                             [](const FoldRow& x, const FoldRow& y) { return x.wallet < y.wallet; });
            creationOrderDiffers += fold(byCreation, fom, fonm, foman, float{}) != expected;
        }
    }
    // The histories tell the order of the wallets apart.
    EXPECT_GT(creationOrderDiffers, 0);
}

// With nothing due, reads take no lock: while another transaction holds
// the caller's subscription row, the lists and the header still answer; a
// read that has something to store waits for the row and then stores it
// once.
TEST(Concurrency, ReadsWithNothingDueDoNotWaitForTheSubscriptionLock) {
    REQUIRE_TEST_DATABASE();
    auto s = Service::start("nolock");
    auto a = s.user("alice");
    const std::string w = s.wallet("alice", "w");
    const std::string sub = s.newSubscription(a, w, "monthly", "2020-01-15T09:00:00Z", "5");
    const int64_t stored = s.count("SELECT count(*) FROM transactions");
    ASSERT_GT(stored, 0);

    auto holder = harness::detail::pgConnect(s.api.databaseURL);
    auto exec = [&](const std::string& sql) {
        harness::detail::PgResult r(PQexec(holder.get(), sql.c_str()));
        const auto st = PQresultStatus(r.get());
        ASSERT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << PQerrorMessage(holder.get());
    };
    exec("BEGIN");
    exec("SELECT 1 FROM subscriptions WHERE id = '" + sub + "' FOR UPDATE");
    for (const char* path : {"/v1/transaction", "/v1/subscription", "/v1/wallet/wallet-header",
                             "/v1/transaction?walletId=w", "/v1/wallet/wallet-header?walletId=w"}) {
        auto r = harness::http(s.api.port, "GET", path, "", a, harness::Millis(20000));
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    }

    exec("COMMIT");

    // Something due: the header waits for the row, then stores the
    // occurrence once.
    s.sql("DELETE FROM transactions WHERE subscription_id = '" + sub +
          "' AND transaction_date = "
          "(SELECT max(transaction_date) FROM transactions WHERE subscription_id = '" +
          sub + "')");
    s.sql(
        "UPDATE subscriptions SET last_transaction_date = (SELECT max(transaction_date) FROM transactions "
        "WHERE subscription_id = '" +
        sub + "') WHERE id = '" + sub + "'");
    exec("BEGIN");
    exec("SELECT 1 FROM subscriptions WHERE id = '" + sub + "' FOR UPDATE");
    std::thread reader([&] {
        auto r = harness::http(s.api.port, "GET", "/v1/wallet/wallet-header", "", a, harness::Millis(60000));
        EXPECT_EQ(r.status, 200) << r.body;
    });
    // The header's catch-up is waiting for the held row.
    EXPECT_TRUE(harness::eventually([&] {
        return s.count(
                   "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                   "AND wait_event_type = 'Lock'") > 0;
    }));
    EXPECT_EQ(s.count("SELECT count(*) FROM transactions"), stored - 1) << "stored while the row was held";
    exec("COMMIT");
    reader.join();
    EXPECT_EQ(s.count("SELECT count(*) FROM transactions"), stored);
}

// Many catch-ups of the same subscriptions at once, through two service
// processes on one database: every occurrence is stored exactly once, and no
// request loses its work to another (every list sees every occurrence).
TEST(Concurrency, CatchUpsAcrossProcessesStoreEachOccurrenceOnce) {
    REQUIRE_TEST_DATABASE();
    auto s = Service::start("concurrent");
    const int port2 = harness::freePort();
    harness::ApiProcess second({{"DATABASE_URL", s.api.databaseURL},
                                {"PORT", std::to_string(port2)},
                                {"ACCESS_SECRET", std::string(harness::kAccessSecret)},
                                {"SECRET_CODE", std::string(harness::kSecretCode)},
                                {"API_MODE", "release"},
                                {"TZ", "UTC"}});
    ASSERT_TRUE(second.waitForPort(port2)) << second.stderrText();

    auto a = s.user("alice");
    // Daily subscriptions 120 days and an hour old, nothing stored yet: 121
    // occurrences each are due, and every request below finds them missing.
    const int kSubs = 3, kDue = 121;
    std::vector<std::string> subs;
    for (int i = 0; i < kSubs; ++i) {
        const std::string w = s.wallet("alice", "w" + std::to_string(i));
        subs.push_back("sub-" + std::to_string(i));
        s.sql(
            "INSERT INTO subscriptions (id, date_created, date_updated, start_date, subscription_type_id, "
            "custom_range, wallet_id, amount) VALUES ('" +
            subs.back() +
            "', now(), now(), "
            "now() - interval '120 days 1 hour', '" +
            s.subscriptionType.at("daily") + "', 1, '" + w + "', 1)");
    }

    const int kRequests = 48;
    std::vector<std::string> paths;
    for (int i = 0; i < kRequests; ++i) {
        switch (i % 5) {
            case 0: paths.push_back("/v1/transaction?rpp=-1"); break;
            case 1: paths.push_back("/v1/transaction?rpp=-1&walletId=w" + std::to_string(i % kSubs)); break;
            case 2: paths.push_back("/v1/subscription"); break;
            case 3: paths.push_back("/v1/wallet/wallet-header"); break;
            default: paths.push_back("/v1/subscription/" + subs[static_cast<size_t>(i % kSubs)]); break;
        }
    }
    std::vector<harness::HttpResponse> answers(kRequests);
    std::vector<std::string> failures(kRequests);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (!go) std::this_thread::yield();
            try {
                answers[static_cast<size_t>(i)] = harness::http(
                    i % 2 ? s.api.port : port2, "GET", paths[static_cast<size_t>(i)], "", a, harness::Millis(60000));
            } catch (const std::exception& e) {
                failures[static_cast<size_t>(i)] = e.what();
            }
        });
    }
    while (ready < kRequests) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();

    std::set<std::string> headers;
    for (int i = 0; i < kRequests; ++i) {
        const auto& r = answers[static_cast<size_t>(i)];
        const auto& path = paths[static_cast<size_t>(i)];
        ASSERT_EQ(failures[static_cast<size_t>(i)], "") << path;
        ASSERT_EQ(r.status, 200) << path << ": " << r.body;
        int64_t expect = -1;
        if (path == "/v1/transaction?rpp=-1") expect = kSubs * kDue;
        if (path.find("walletId=") != std::string::npos) expect = kDue;
        if (path == "/v1/subscription") expect = kSubs;
        if (expect >= 0) {
            EXPECT_EQ(r.json()["totalRecords"].GetInt64(), expect) << path << ": " << r.body;
        }
        if (path == "/v1/wallet/wallet-header") headers.insert(r.body);
    }
    EXPECT_EQ(headers.size(), 1u) << "every header saw the same stored occurrences";

    EXPECT_EQ(s.count("SELECT count(*) FROM transactions"), kSubs * kDue);
    EXPECT_EQ(s.count("SELECT count(DISTINCT (subscription_id, transaction_date)) FROM transactions"), kSubs * kDue);
    EXPECT_EQ(s.count("SELECT count(*) FROM subscriptions s WHERE last_transaction_date = "
                      "(SELECT max(transaction_date) FROM transactions t WHERE t.subscription_id = s.id)"),
              kSubs);
}
