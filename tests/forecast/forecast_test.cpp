// The balance forecast over HTTP against the real service and a fresh
// database, checked against a small model of the sums kept here: every
// stored transaction and every occurrence of every subscription, each
// counted once at the first point after it, whether it is stored or not.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/jwt/jwt.hpp"
#include "support/harness.hpp"

namespace {

using harness::jsonQuote;
using platform::clock::Time;

Time at(const std::string& rfc3339) {
    auto t = platform::clock::parseRFC3339(rfc3339);
    if (!t) throw std::runtime_error("bad instant " + rfc3339);
    return *t;
}

struct Service {
    harness::RunningApi api;
    int64_t now = 0;
    std::map<std::string, std::string> subscriptionType, transactionType;  // code -> id

    // The service's clock starts at `fakeNow` (UTC wall time) and runs on.
    static Service start(const std::string& prefix, const std::string& tz, const std::string& fakeNow) {
        harness::StartOptions o;
        o.env["TZ"] = tz;
        std::string wall = fakeNow.substr(0, 19);
        wall[10] = ' ';
        o.process.fakeTime = "@" + wall;
        Service s;
        s.now = at(fakeNow).unix;
        s.api = harness::startApi(prefix, o);
        s.subscriptionType = harness::catalogueIds(s.api.databaseURL, "subscriptionTypes");
        s.transactionType = harness::catalogueIds(s.api.databaseURL, "transactionTypes");
        return s;
    }
    harness::SqlRows sql(const std::string& statement) const { return harness::querySql(api.databaseURL, statement); }
    harness::Headers user(const std::string& id) const {
        sql("INSERT INTO users VALUES ('" + id + "', now(), now(), true, '" + id + "', 'x', '" + id + "@example.org')");
        auto token = platform::jwt::createToken(id, true, harness::kAccessSecret, now);
        if (!token) throw std::runtime_error("no token");
        return {harness::bearer(*token)};
    }
    void wallet(const std::string& userId, const std::string& id) const {
        sql("INSERT INTO wallets VALUES ('" + id + "', now(), now(), '" + id + "', '" + userId + "')");
    }
    rapidjson::Document ok(const std::string& method, const std::string& path, const harness::Headers& auth,
                           const std::string& body = "") const {
        auto r = api.request(method, path, body, auth);
        if (r.status != 200)
            throw std::runtime_error(method + " " + path + ": " + std::to_string(r.status) + " " + r.body);
        return r.json();
    }
};

// What the model knows of one dated amount (signed) on one wallet.
struct Event {
    std::string wallet;
    Time date;
    double amount;
};

// Adds n days, months or years on the UTC calendar; the model's starts
// avoid days past the 28th, so no normalisation is needed.
Time stepUtc(const Time& t, int days, int months) {
    int64_t y = 0;
    int m = 0, d = 0;
    const int64_t secs = t.unix % 86400;
    platform::clock::civilFromDays(t.unix / 86400, y, m, d);
    int64_t mm = y * 12 + (m - 1) + months;
    const int64_t day = platform::clock::daysFromCivil(mm / 12, mm % 12 + 1, d) + days;
    return Time{day * 86400 + secs, t.nsec, {}};
}

class Forecast : public testing::Test {
protected:
    void SetUp() override { REQUIRE_TEST_DATABASE(); }
};

// The service's clock reads 2024-01-10 12:00 UTC.
TEST_F(Forecast, MatchesTheModelAndStoresNothing) {
    auto s = Service::start("forecast", "UTC", "2024-01-10T12:00:00Z");
    auto alice = s.user("alice");
    auto bob = s.user("bob");
    s.wallet("alice", "w1");
    s.wallet("alice", "w2");
    s.wallet("bob", "wb");
    std::vector<Event> events;

    auto transaction = [&](const harness::Headers& who, const std::string& w, const std::string& date,
                           const std::string& type, double amount) {
        s.ok("POST", "/v1/transaction", who,
             "{\"walletId\":" + jsonQuote(w) + ",\"transactionTypeId\":" + jsonQuote(s.transactionType.at(type)) +
                 ",\"transactionDate\":" + jsonQuote(date) + ",\"amount\":\"" + std::to_string(amount) + "\"}");
        if (&who == &alice) events.push_back({w, at(date), type == "expense" ? -amount : amount});
    };
    transaction(alice, "w1", "2023-12-01T00:00:00Z", "gain", 100);
    transaction(alice, "w1", "2024-01-05T08:00:00Z", "expense", 30.25);
    transaction(alice, "w1", "2024-01-20T00:00:00Z", "gain", 10);  // at a point: counts from the next one on
    transaction(alice, "w2", "2024-01-19T23:59:59.999999Z", "expense", 0.01);
    transaction(bob, "wb", "2024-01-03T00:00:00Z", "gain", 1000);  // never alice's

    // Monthly, created now: its past occurrences are stored by the catch-up,
    // the later ones are not.
    s.ok("POST", "/v1/subscription", alice,
         "{\"walletId\":\"w1\",\"subscriptionTypeId\":" + jsonQuote(s.subscriptionType.at("monthly")) +
             ",\"transactionTypeId\":" + jsonQuote(s.transactionType.at("gain")) +
             ",\"startDate\":\"2023-11-15T09:00:00Z\",\"amount\":\"50\"}");
    for (Time d = at("2023-11-15T09:00:00Z"); d < at("2025-01-01T00:00:00Z"); d = stepUtc(d, 0, 1))
        events.push_back({"w1", d, 50});
    // Weekly expense with an end: the occurrence at the end is not one.
    s.ok("POST", "/v1/subscription", alice,
         "{\"walletId\":\"w1\",\"subscriptionTypeId\":" + jsonQuote(s.subscriptionType.at("weekly")) +
             ",\"transactionTypeId\":" + jsonQuote(s.transactionType.at("expense")) +
             ",\"startDate\":\"2024-01-12T00:00:00Z\",\"amount\":\"7.5\",\"hasEnd\":true,"
             "\"endDate\":\"2024-02-02T00:00:00Z\"}");
    for (const char* d : {"2024-01-12T00:00:00Z", "2024-01-19T00:00:00Z", "2024-01-26T00:00:00Z"})
        events.push_back({"w1", at(d), -7.5});
    // Daily on w2, written straight into the table: its occurrences since
    // 8 January are due but no catch-up has stored them.
    s.sql(
        "INSERT INTO subscriptions (id, date_created, date_updated, description, start_date, \"hasEnd\", "
        "subscription_type_id, custom_range, wallet_id, transaction_type_id, amount) VALUES "
        "('daily-w2', now(), now(), 'd', '2024-01-08T06:00:00Z', false, '" +
        s.subscriptionType.at("daily") + "', 1, 'w2', '" + s.transactionType.at("gain") + "', 1.25)");
    for (Time d = at("2024-01-08T06:00:00Z"); d < at("2025-01-01T00:00:00Z"); d = stepUtc(d, 1, 0))
        events.push_back({"w2", d, 1.25});

    const std::string storedBefore = s.sql("SELECT count(*) FROM transactions").at(0, 0);

    const struct {
        std::string query;
        std::string wallet;  // "" for all of alice's
        size_t points;
        std::string first, last;
    } cases[] = {
        {"from=2024-01-01T00:00:00Z&to=2024-03-01T00:00:00Z", "", 60, "2024-01-02T00:00:00Z", "2024-03-01T00:00:00Z"},
        {"from=2024-01-01T00:00:00Z&to=2024-03-01T00:00:00Z&walletId=w2", "w2", 60, "2024-01-02T00:00:00Z",
         "2024-03-01T00:00:00Z"},
        {"from=2023-12-31T12:00:00Z&to=2024-06-15T00:00:00Z&step=month", "", 6, "2024-01-01T00:00:00Z",
         "2024-06-01T00:00:00Z"},
        // 2024-01-01 was a Monday.
        {"from=2024-01-01T00:00:00Z&to=2024-02-01T00:00:00Z&step=week&walletId=w1", "w1", 4, "2024-01-08T00:00:00Z",
         "2024-01-29T00:00:00Z"},
        // Defaults: from now, three months, by day.
        {"", "", 91, "2024-01-11T00:00:00Z", "2024-04-10T00:00:00Z"},
    };
    for (const auto& c : cases) {
        auto f = s.ok("GET", "/v1/wallet/forecast?" + c.query, alice);
        EXPECT_EQ(f["walletId"].GetString(), c.wallet) << c.query;
        EXPECT_STREQ(f["currency"].GetString(), "USD");
        const auto& points = f["points"];
        ASSERT_EQ(points.Size(), c.points) << c.query;
        EXPECT_EQ(points[0]["date"].GetString(), c.first) << c.query;
        EXPECT_EQ(points[points.Size() - 1]["date"].GetString(), c.last) << c.query;
        for (const auto& p : points.GetArray()) {
            const Time end = at(p["date"].GetString());
            double want = 0;
            for (const auto& e : events)
                if ((c.wallet.empty() || e.wallet == c.wallet) && e.date < end) want += e.amount;
            EXPECT_NEAR(p["balance"].GetDouble(), std::round(want * 100) / 100, 1e-9)
                << c.query << " at " << p["date"].GetString();
        }
    }
    EXPECT_EQ(s.sql("SELECT count(*) FROM transactions").at(0, 0), storedBefore) << "the forecast stored rows";
    EXPECT_TRUE(s.sql("SELECT last_transaction_date FROM subscriptions WHERE id = 'daily-w2'").isNull(0, 0));

    // Someone else's wallet reads nothing.
    auto other =
        s.ok("GET", "/v1/wallet/forecast?walletId=wb&from=2024-01-01T00:00:00Z&to=2024-01-03T00:00:00Z", alice);
    ASSERT_EQ(other["points"].Size(), 2u);
    for (const auto& p : other["points"].GetArray()) EXPECT_EQ(p["balance"].GetDouble(), 0);
}

// Points are local midnights, also across a change of the clocks.
TEST_F(Forecast, PointsAreLocalMidnights) {
    auto s = Service::start("forecast_zone", "Europe/Berlin", "2024-03-20T12:00:00Z");
    auto carol = s.user("carol");
    const struct {
        std::string query;
        std::vector<std::string> dates;
    } cases[] = {
        {"from=2024-03-30T12:00:00%2B01:00&to=2024-04-02T00:00:00%2B02:00&step=day",
         {"2024-03-31T00:00:00+01:00", "2024-04-01T00:00:00+02:00", "2024-04-02T00:00:00+02:00"}},
        // From a Wednesday; `to` on a Monday midnight is included.
        {"from=2024-03-27T00:00:00Z&to=2024-04-08T00:00:00%2B02:00&step=week",
         {"2024-04-01T00:00:00+02:00", "2024-04-08T00:00:00+02:00"}},
        // 23:00 UTC on 31 January is already 1 February locally, so the
        // first point strictly after it is 1 March.
        {"from=2024-01-31T23:00:00Z&to=2024-04-30T00:00:00Z&step=month",
         {"2024-03-01T00:00:00+01:00", "2024-04-01T00:00:00+02:00"}},
        {"from=2024-05-01T10:00:00Z&to=2024-05-01T10:00:00Z", {}},
    };
    for (const auto& c : cases) {
        auto f = s.ok("GET", "/v1/wallet/forecast?" + c.query, carol);
        std::vector<std::string> dates;
        for (const auto& p : f["points"].GetArray()) {
            dates.emplace_back(p["date"].GetString());
            EXPECT_EQ(p["balance"].GetDouble(), 0);
        }
        EXPECT_EQ(dates, c.dates) << c.query;
    }
}

TEST_F(Forecast, RefusesMalformedAndTooLongRanges) {
    auto s = Service::start("forecast_refuse", "UTC", "2024-01-10T12:00:00Z");
    auto dave = s.user("dave");
    const std::string refused = R"({"errorCode":"400401","message":"Invalid forecast range","statusCode":400})";
    const struct {
        std::string query;
        int status;
    } cases[] = {
        {"from=2024-02-01T00:00:00Z&to=2024-01-01T00:00:00Z", 400},
        {"from=yesterday", 400},
        {"to=2024-13-01T00:00:00Z", 400},
        {"step=hour", 400},
        {"step=Day", 400},
        {"from=2024-01-01T00:00:00Z&to=2034-02-17T00:00:00Z", 200},  // 3,700 days
        {"from=2024-01-01T00:00:00Z&to=2034-02-18T00:00:00Z", 400},  // one more
        {"from=2024-01-01T00:00:00Z&to=9999-12-31T00:00:00Z&step=month", 400},
    };
    for (const auto& c : cases) {
        auto r = s.api.request("GET", "/v1/wallet/forecast?" + c.query, "", dave);
        EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body.substr(0, 200);
        if (c.status == 400) {
            EXPECT_EQ(r.body, refused) << c.query;
        }
    }
    EXPECT_EQ(s.api.request("GET", "/v1/wallet/forecast", "").status, 401);
}

}  // namespace
