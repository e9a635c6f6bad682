// Wallets, the listing engine and the two type catalogues, driven over HTTP
// against the real service and a fresh database.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "support/harness.hpp"

namespace {

using harness::jsonQuote;

using Caller = harness::SignedUp;
using harness::signUp;

// Tests take this count before a request and compare it afterwards: the service process is shared
// by the whole suite, so lines from earlier tests are still in its stderr text and an absolute
// number would mean nothing.
size_t errorLines(const harness::RunningApi& api) {
    const std::string err = api.process->stderrText();
    size_t n = 0;
    // The needle has to match the service's log text byte for byte, spelling included, or the
    // count stays 0.
    for (size_t at = err.find("Error occured. "); at != std::string::npos; at = err.find("Error occured. ", at + 1))
        ++n;
    return n;
}

// One service and one database serve all tests of the suite. Isolation comes from each test
// signing up callers of its own, so totals such as 2 or 25 count one caller's wallets and don't
// depend on the order of the tests.
class Ledger : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // With no database configured api_ stays null. The check in SetUp runs ahead of each test
        // body, which would otherwise dereference that null through api().
        if (harness::testDatabaseURL().empty()) return;
        api_ = std::make_unique<harness::RunningApi>(harness::startApi("ledger"));
    }
    static void TearDownTestSuite() { api_.reset(); }
    void SetUp() override { REQUIRE_TEST_DATABASE(); }

    static const harness::RunningApi& api() { return *api_; }

    // Throws because the fatal ASSERT macros can't be used in a function that returns a value;
    // GoogleTest reports the exception as a failure of the calling test.
    static std::string newWallet(const Caller& c, const std::string& name) {
        auto r = api().request("POST", "/v1/wallet", "{\"name\":" + jsonQuote(name) + "}", c.auth);
        if (r.status != 200) throw std::runtime_error("create wallet: " + r.body);
        return r.json()["id"].GetString();
    }
    // The status check is not fatal, so the body is parsed even after a mismatch. Refused listings
    // also answer 200, which is why the default suits them and callers must look at the items and
    // the total.
    static rapidjson::Document get(const Caller& c, const std::string& path, int status = 200) {
        auto r = api().request("GET", path, "", c.auth);
        EXPECT_EQ(r.status, status) << path << ": " << r.body;
        return r.json();
    }

    // Static because GoogleTest builds a new fixture object for each test, while the service has
    // to outlive them all.
    static std::unique_ptr<harness::RunningApi> api_;
};
std::unique_ptr<harness::RunningApi> Ledger::api_;

// Keeps the order of the answer, so comparing the result also checks the sorting. A listing
// without rows carries null instead of an empty array, and GetArray may not be called on null.
std::vector<std::string> ids(const rapidjson::Value& items) {
    std::vector<std::string> out;
    if (items.IsNull()) return out;
    for (const auto& w : items.GetArray()) out.emplace_back(w["id"].GetString());
    return out;
}

TEST_F(Ledger, CreateBelongsToTheCallerAndIsAnsweredAsBuilt) {
    auto a = signUp(api(), "create_a");
    auto b = signUp(api(), "create_b");
    // The body names b as the owner while a signs the request; both the answer and the stored row
    // must say a.
    auto r = api().request("POST", "/v1/wallet", "{\"name\":\"Cash\",\"userId\":" + jsonQuote(b.id) + "}", a.auth);
    ASSERT_EQ(r.status, 200) << r.body;
    auto w = r.json();
    EXPECT_STREQ(w["name"].GetString(), "Cash");
    EXPECT_EQ(w["userId"].GetString(), a.id);
    EXPECT_STREQ(w["dateCreated"].GetString(), w["dateUpdated"].GetString());
    EXPECT_TRUE(w["user"].IsNull());
    // The answer is built without proving what was stored, so the owner is read from the table
    // itself.
    EXPECT_EQ(harness::querySql(api().databaseURL,
                                "SELECT user_id FROM wallets WHERE id = '" + std::string(w["id"].GetString()) + "'")
                  .at(0, 0),
              a.id);

    // An empty object still creates a wallet for the caller.
    auto e = api().request("POST", "/v1/wallet", "{}", a.auth);
    ASSERT_EQ(e.status, 200) << e.body;
    EXPECT_STREQ(e.json()["name"].GetString(), "");
    // Counts "Cash" and the unnamed wallet, which shows that the empty object really was stored.
    EXPECT_EQ(get(a, "/v1/wallet")["totalRecords"].GetInt64(), 2);

    auto bad = api().request("POST", "/v1/wallet", "{\"name\":", a.auth);
    EXPECT_EQ(bad.status, 400) << bad.body;
    EXPECT_TRUE(bad.json().HasMember("error")) << bad.body;
}

TEST_F(Ledger, PagingDefaultsAndTrueCount) {
    auto u = signUp(api(), "paging");
    std::vector<std::string> created;
    // Starting at 100 gives every name the same width, w100 to w124, so order by name equals order
    // of creation. With w0 to w24, "w10" would sort before "w2" and the byName check below would
    // not hold.
    for (int i = 0; i < 25; ++i) created.push_back(newWallet(u, "w" + std::to_string(100 + i)));
    std::vector<std::string> newestFirst(created.rbegin(), created.rend());

    auto all = get(u, "/v1/wallet");
    EXPECT_STREQ(all["sortBy"].GetString(), "date_created DESC");
    EXPECT_STREQ(all["embed"].GetString(), "");
    EXPECT_EQ(all["page"].GetInt64(), 1);
    EXPECT_EQ(all["rpp"].GetInt64(), 20);
    EXPECT_EQ(all["totalRecords"].GetInt64(), 25);
    // Page 1 with 20 rows runs from w124 down to w105; the five oldest wallets are left out but
    // still counted in the total.
    EXPECT_EQ(ids(all["items"]), std::vector<std::string>(newestFirst.begin(), newestFirst.begin() + 20));

    auto second = get(u, "/v1/wallet?page=2&rpp=10");
    // The offset is 10 * (2 - 1) = 10, so this page runs from w114 down to w105.
    EXPECT_EQ(ids(second["items"]), std::vector<std::string>(newestFirst.begin() + 10, newestFirst.begin() + 20));
    EXPECT_EQ(second["totalRecords"].GetInt64(), 25);

    // %7C is an encoded "|", which divides column from direction. Of the two rpp values the first
    // one counts, leaving w100 to w102.
    auto byName = get(u, "/v1/wallet?sortBy=name%7Casc&rpp=3&rpp=50");
    EXPECT_STREQ(byName["sortBy"].GetString(), "name ASC");
    EXPECT_EQ(ids(byName["items"]), std::vector<std::string>(created.begin(), created.begin() + 3));

    // Nothing to read: null items, the true count, and no log line.
    const size_t before = errorLines(api());
    // Page 9 skips 80 rows where only 25 exist. A negative rpp asks for the count alone, and the
    // smallest 64-bit value does so without overflow because "abc" falls back to page 1, making
    // the offset a multiple of 0.
    for (const char* q : {"?page=9&rpp=10", "?rpp=-1", "?rpp=-9223372036854775808&page=abc"}) {
        auto r = get(u, std::string("/v1/wallet") + q);
        EXPECT_TRUE(r["items"].IsNull()) << q;
        EXPECT_EQ(r["totalRecords"].GetInt64(), 25) << q;
    }
    EXPECT_EQ(errorLines(api()), before);

    // Neither text is a whole number, so both read as 0 and are replaced by the defaults.
    auto junk = get(u, "/v1/wallet?page=abc&rpp=1.5");
    EXPECT_EQ(junk["page"].GetInt64(), 1);
    EXPECT_EQ(junk["rpp"].GetInt64(), 20);
    EXPECT_EQ(ids(junk["items"]).size(), 20u);
}

TEST_F(Ledger, RefusedListingsAnswer200WithOneLogLine) {
    auto u = signUp(api(), "refused");
    newWallet(u, "one");
    newWallet(u, "two");
    // The total shows how far a refused listing got. A bad sort or offset spoils only the page,
    // and the count still finds both wallets; a bad relation spoils the count as well, leaving 0.
    struct Case {
        const char* query;
        int64_t total;
    } cases[] = {
        {"?sortBy=dateCreated", 2},               // names no column
        {"?sortBy=name%7Csideways", 2},           // no such direction
        {"?page=-1&rpp=5", 2},                    // negative offset
        {"?page=9223372036854775807&rpp=10", 2},  // offset does not fit
        {"?embed=user", 0},                       // relation names match with case
        {"?embed=User,", 0},
    };
    for (const auto& c : cases) {
        // Taken anew for each case, since the case before it has added a line of its own.
        const size_t before = errorLines(api());
        auto r = get(u, std::string("/v1/wallet") + c.query);
        EXPECT_TRUE(r["items"].IsNull()) << c.query;
        EXPECT_EQ(r["totalRecords"].GetInt64(), c.total) << c.query;
        EXPECT_EQ(errorLines(api()), before + 1) << c.query;
    }
    // A number too large for 64 bits is clamped to the maximum, not read as 0. The resulting
    // offset does not fit, yet the request still answers 200 with the clamped page in it.
    auto page = get(u, "/v1/wallet?page=99999999999999999999999");
    EXPECT_EQ(page["page"].GetInt64(), 9223372036854775807);
}

TEST_F(Ledger, EmbedUserFillsThePublicRecord) {
    auto u = signUp(api(), "embed");
    const std::string id = newWallet(u, "main");
    for (const std::string& path : {std::string("/v1/wallet?embed=User"), "/v1/wallet/" + id + "?embed=User"}) {
        auto r = get(u, path);
        // The list wraps the record in items and the single read returns it bare; from here on
        // both are checked alike.
        const rapidjson::Value& w = r.HasMember("items") ? r["items"][0] : r;
        ASSERT_TRUE(w["user"].IsObject()) << harness::jsonText(r);
        EXPECT_EQ(w["user"]["id"].GetString(), u.id);
        EXPECT_STREQ(w["user"]["username"].GetString(), "embed");
        EXPECT_STREQ(w["user"]["email"].GetString(), "embed@example.org");
        EXPECT_FALSE(w["user"].HasMember("password"));
        EXPECT_STREQ(w["name"].GetString(), "main");
    }
    auto plain = get(u, "/v1/wallet/" + id);
    EXPECT_TRUE(plain["user"].IsNull());
    EXPECT_EQ(plain["userId"].GetString(), u.id);
    // An unknown relation fails the read as a whole: the zero record.
    auto unknown = get(u, "/v1/wallet/" + id + "?embed=Owner");
    // The id is echoed from the path although no record was read, so it is the empty name that
    // shows the failure.
    EXPECT_EQ(unknown["id"].GetString(), id);
    EXPECT_STREQ(unknown["name"].GetString(), "");
}

TEST_F(Ledger, AnotherUsersWalletIsNeverShownCountedOrChanged) {
    auto a = signUp(api(), "owner_a");
    auto b = signUp(api(), "owner_b");
    const std::string wa = newWallet(a, "mine");
    const std::string wb = newWallet(b, "theirs");

    auto listB = get(b, "/v1/wallet?embed=User");
    EXPECT_EQ(ids(listB["items"]), std::vector<std::string>{wb});
    EXPECT_EQ(listB["totalRecords"].GetInt64(), 1);

    // Reading a's wallet as b looks exactly like reading an id that does not exist.
    auto foreign = get(b, "/v1/wallet/" + wa);
    auto missing = get(b, "/v1/wallet/no-such-wallet");
    // Each answer echoes the id it was asked for, so the ids are made equal before the texts are
    // compared. The copied string lives in foreign's allocator, which is declared first and
    // therefore destroyed after missing.
    missing["id"].SetString(wa.c_str(), foreign.GetAllocator());
    EXPECT_EQ(harness::jsonText(foreign), harness::jsonText(missing));
    EXPECT_STREQ(foreign["name"].GetString(), "");
    EXPECT_STREQ(foreign["userId"].GetString(), "");

    // Renaming it is refused exactly like renaming an id that does not exist.
    const std::string notFound = R"({"errorCode":"404201","message":"Wallet not found","statusCode":404})";
    // Comparing both bodies with one literal ensures that b can't tell a's wallet from an unused
    // id.
    for (const std::string& id : {wa, std::string("no-such-wallet")}) {
        auto rename = api().request("PUT", "/v1/wallet/" + id, R"({"name":"stolen"})", b.auth);
        EXPECT_EQ(rename.status, 404) << id;
        EXPECT_EQ(rename.body, notFound) << id;
    }
    auto still = get(a, "/v1/wallet/" + wa);
    EXPECT_STREQ(still["name"].GetString(), "mine");
    EXPECT_EQ(still["userId"].GetString(), a.id);
}

TEST_F(Ledger, RenameAnswersTheRecordAsBuilt) {
    auto u = signUp(api(), "rename");
    const std::string id = newWallet(u, "old");
    // Read before the rename so that the stored dates can be compared afterwards.
    const auto stored = get(u, "/v1/wallet/" + id);

    // The id in the body is ignored in favour of the one in the path.
    auto r = api().request("PUT", "/v1/wallet/" + id, R"({"id":"some-other-id","name":"new"})", u.auth);
    ASSERT_EQ(r.status, 200) << r.body;
    auto w = r.json();
    EXPECT_EQ(w["id"].GetString(), id);
    EXPECT_STREQ(w["name"].GetString(), "new");
    // The answer is made from the request and not from the row, so owner and dates hold their zero
    // values. Only the following GET shows what is stored.
    EXPECT_STREQ(w["userId"].GetString(), "");
    EXPECT_STREQ(w["dateCreated"].GetString(), "0001-01-01T00:00:00Z");
    EXPECT_STREQ(w["dateUpdated"].GetString(), "0001-01-01T00:00:00Z");
    EXPECT_TRUE(w["user"].IsNull());

    auto after = get(u, "/v1/wallet/" + id);
    EXPECT_STREQ(after["name"].GetString(), "new");
    EXPECT_EQ(after["userId"].GetString(), u.id);
    EXPECT_STREQ(after["dateCreated"].GetString(), stored["dateCreated"].GetString());
    // A rename leaves dateUpdated alone, so that date can't be used to detect one.
    EXPECT_STREQ(after["dateUpdated"].GetString(), stored["dateUpdated"].GetString());

    // An empty name changes nothing, yet the answer shows it.
    auto empty = api().request("PUT", "/v1/wallet/" + id,
                               "name=", {u.auth[0], {"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_STREQ(empty.json()["name"].GetString(), "");
    EXPECT_STREQ(get(u, "/v1/wallet/" + id)["name"].GetString(), "new");
}

// Leaves out ids and dates, which differ from run to run. The ordering serves the multiset and
// covers the same two fields as the equality.
struct Entry {
    std::string name, type;
    bool operator<(const Entry& o) const { return std::tie(name, type) < std::tie(o.name, o.type); }
    bool operator==(const Entry& o) const = default;
};

// A multiset ignores the order of the list but keeps duplicates, so two equal "Bonus" entries must
// both be present.
std::multiset<Entry> entries(const rapidjson::Value& list) {
    std::multiset<Entry> out;
    for (const auto& e : list.GetArray()) out.insert({e["name"].GetString(), e["type"].GetString()});
    return out;
}

TEST(Catalogues, SeedRowsThenAddedEntries) {
    REQUIRE_TEST_DATABASE();
    // Starts a service of its own, because the seed check needs catalogues to which nothing has
    // been added.
    auto api = harness::startApi("catalogues");
    auto a = signUp(api, "cat_a");
    auto b = signUp(api, "cat_b");
    struct Catalogue {
        const char* path;
        std::multiset<Entry> seed;
    } catalogues[] = {
        {"/v1/transaction-type", {{"Gain", "gain"}, {"Expense", "expense"}}},
        {"/v1/subscription-type",
         {{"Daily", "daily"}, {"Weekly", "weekly"}, {"Monthly", "monthly"}, {"Yearly", "yearly"}}},
    };
    for (const auto& c : catalogues) {
        SCOPED_TRACE(c.path);
        auto fresh = api.request("GET", c.path, "", a.auth);
        ASSERT_EQ(fresh.status, 200) << fresh.body;
        EXPECT_EQ(entries(fresh.json()), c.seed);

        std::set<std::string> newIds;
        // Posts the same name and type twice: both are accepted, and the set of ids reaches size 2
        // only if each entry got its own.
        for (int i = 0; i < 2; ++i) {
            auto r = api.request("POST", c.path, R"({"name":"Bonus","type":"gain"})", a.auth);
            ASSERT_EQ(r.status, 200) << r.body;
            auto e = r.json();
            EXPECT_EQ(std::string(e["id"].GetString()).size(), 36u);
            EXPECT_STREQ(e["dateCreated"].GetString(), e["dateUpdated"].GetString());
            newIds.insert(e["id"].GetString());
        }
        EXPECT_EQ(newIds.size(), 2u);

        // The type column may not be empty: answered as built, never stored.
        auto untyped = api.request("POST", c.path, R"({"name":"Nothing"})", a.auth);
        // The 200 does not reveal that nothing was stored; the comparison with expected below
        // does, as "Nothing" is missing from it.
        ASSERT_EQ(untyped.status, 200) << untyped.body;
        EXPECT_STREQ(untyped.json()["type"].GetString(), "");

        auto expected = c.seed;
        expected.insert({"Bonus", "gain"});
        expected.insert({"Bonus", "gain"});
        // Read as b although a added the entries: unlike wallets, the catalogues are shared.
        // Transaction types now number 2 + 2 = 4 and subscription types 4 + 2 = 6.
        auto seenByB = api.request("GET", c.path, "", b.auth);
        ASSERT_EQ(seenByB.status, 200) << seenByB.body;
        EXPECT_EQ(entries(seenByB.json()), expected);

        // Catalogue entries have no such relations, so the read fails and the whole body is null,
        // not an empty array.
        for (const char* embed : {"?embed=User", "?embed=,"}) {
            auto r = api.request("GET", std::string(c.path) + embed, "", a.auth);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "null");
        }
    }
}

}  // namespace
