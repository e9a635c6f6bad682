// A client's bad value is never "Database unavailable": bytes that are not
// UTF-8, an empty sort name and texts too long to index, on every kind of
// route, answer what the route answers for a statement that fails (or the
// refusal of a write that stores nothing) while the database is up, and
// nothing of such a request is kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "faults/fixture.hpp"

namespace {

using faults::answer;

const harness::Headers kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

struct Case {
    const char* method;
    std::string path;
    std::string body;  // sent as a form when it does not start with '{'
    int status;
    std::string fragment;  // of the body
    // Also right: what the route answers once the byte is replaced before
    // any statement (then the value may well be stored).
    int alsoStatus = 0;
    std::string alsoFragment = {};
};

TEST(BadValues, AnswerTheRoutesOwnAnswerNever503) {
    REQUIRE_TEST_DATABASE();
    auto s = faults::Service::start("truth_values");
    auto auth = s.user("owner");
    s.wallet("owner", "w1");
    const std::string daily = s.subscriptionType.at("daily");
    const std::string gain = s.transactionType.at("gain");
    s.sql(
        "INSERT INTO subscriptions (id, date_created, date_updated, start_date, \"hasEnd\", subscription_type_id, "
        "custom_range, wallet_id, transaction_type_id, amount) VALUES ('s1', now(), now(), now() - interval '1 hour', "
        "false, '" +
        daily + "', 1, 'w1', '" + gain + "', 3)");
    s.sql(
        "INSERT INTO transactions (id, date_created, date_updated, wallet_id, amount, transaction_date) VALUES "
        "('t1', now(), now(), 'w1', 2, now())");
    const std::string itemsNull = R"("items":null)";
    const std::string zeroHeader = R"("currentBalance":0,"lastMonth":0,"nextMonth":0,"currency":"USD")";
    // Too long for an index entry even once compressed: letters that do not repeat.
    std::string big;
    for (uint32_t x = 1; big.size() < 12000;) {
        x = x * 1103515245u + 12345u;
        big.push_back(static_cast<char>('a' + (x >> 16) % 26));
    }
    const std::vector<Case> cases = {
        // Reads: the record holding only the id.
        {"GET", "/v1/wallet/%FF", "", 200, R"("name":"","userId":"")"},
        {"GET", "/v1/transaction/%FF", "", 200, R"("walletId":"")"},
        {"GET", "/v1/subscription/%FF", "", 200, R"("walletId":"")"},
        {"GET", "/v1/wallet/w1?embed=User.%FF", "", 200, R"({"id":"w1","dateCreated":"0001-01-01T00:00:00Z")"},
        // Edits and ends: the record is not the caller's.
        {"PUT", "/v1/wallet/%FF", "name=x", 404, R"("errorCode":"404201")"},
        {"PUT", "/v1/transaction/%FF", "description=x", 404, R"("errorCode":"404202")"},
        {"PUT", "/v1/subscription/%FF", "description=x", 404, R"("errorCode":"404203")"},
        {"PUT", "/v1/subscription/end/%C3", "", 404, R"("errorCode":"404203")"},
        {"PUT", "/v1/transaction/t1", "walletId=%FF", 404, R"("errorCode":"404201")"},
        // Lists: the parameters echoed, no rows.
        {"GET", "/v1/transaction?walletId=%FF", "", 200, itemsNull},
        {"GET", "/v1/subscription?walletId=%FF", "", 200, itemsNull},
        {"GET", "/v1/wallet?sortBy=%FF", "", 200, itemsNull},
        {"GET", "/v1/transaction?sortBy=%FF", "", 200, itemsNull},
        {"GET", "/v1/wallet?embed=User.%FF", "", 200, itemsNull},
        {"GET", "/v1/subscription?sortBy=%7Casc", "", 200, R"("items":null,"sortBy":" ASC")"},
        {"GET", "/v1/wallet?sortBy=%20asc", "", 200, R"("items":null,"sortBy":" ASC")"},
        // The header, the forecast and the export: nothing read.
        {"GET", "/v1/wallet/wallet-header?walletId=%FF", "", 200, zeroHeader},
        {"GET", "/v1/wallet/forecast?walletId=%FF", "", 200, R"("currency":"USD")"},
        {"GET", "/v1/transaction/export?walletId=%FF", "", 200, "id,date,walletId,wallet,type,amount,description"},
        // Creates: a wallet or a type that is not there; a catalogue entry
        // as built.
        {"POST", "/v1/transaction", "walletId=%FF&amount=1", 404, R"("errorCode":"404201")"},
        {"POST", "/v1/subscription", "walletId=w1&SubscriptionTypeID=%FF", 400, R"("errorCode":"400203")"},
        {"POST", "/v1/transaction-type", "name=n&type=%FF", 200, R"("name":"n")"},
        // Sign-in and registration.
        {"POST", "/v1/auth/login", "email=%FF&password=x", 400, R"("errorCode":"400103")"},
        {"POST", "/v1/auth/register", "username=%FF&email=u1%40example.org&password=x", 400, R"("errorCode":"400102")",
         200, R"("email":"u1@example.org")"},
        {"POST", "/v1/auth/register", "username=u2&email=%FF&password=x", 400, R"("errorCode":"400102")", 200,
         R"("username":"u2")"},
        {"POST", "/v1/auth/register", R"({"username":")" + big + R"(","email":"u3@example.org","password":"x"})", 400,
         R"("errorCode":"400102")"},
        {"POST", "/v1/auth/register", R"({"username":"u4","email":")" + big + R"(","password":"x"})", 400,
         R"("errorCode":"400102")"},
        {"POST", "/v1/auth/register",
         R"({"id":")" + big + R"(","username":"u5","email":"u5@example.org","password":"x"})", 400,
         R"("errorCode":"400102")"},
        // The import: a wallet id that names nothing, a NUL in a cell.
        {"POST", "/v1/transaction/import?walletId=%FF", "date,type,amount\r\n2024-01-10T12:00:00Z,gain,1\r\n", 404,
         R"("errorCode":"404501")"},
        {"POST", "/v1/transaction/import?walletId=w1",
         std::string("date,type,amount,description\r\n2024-01-10T12:00:00Z,gain,1,a") + '\0' + "b\r\n", 400,
         R"("errorCode":"400501")", 200, R"("imported":1)"},
    };
    for (const auto& c : cases) {
        harness::Headers h = auth;
        if (c.path.starts_with("/v1/transaction/import")) h.emplace_back("Content-Type", "text/csv");
        else if (!c.body.empty() && c.body.front() != '{') h.insert(h.end(), kForm.begin(), kForm.end());
        auto r = s.api.request(c.method, c.path, c.body, h);
        const std::string what = std::string(c.method) + " " + c.path.substr(0, 80) + ": " + answer(r).substr(0, 300);
        const bool first = r.status == c.status && r.body.find(c.fragment) != std::string::npos;
        const bool also =
            c.alsoStatus != 0 && r.status == c.alsoStatus && r.body.find(c.alsoFragment) != std::string::npos;
        EXPECT_TRUE(first || also) << what;
    }
    // The sign-ups that were refused stored no account, and the catch-ups
    // the refused lists ran kept nothing.
    EXPECT_EQ(s.count("SELECT count(*) FROM users WHERE length(username) > 1000 OR length(email) > 1000 OR "
                      "length(id) > 1000"),
              0);
    // And the database was up throughout: the next read answers.
    EXPECT_EQ(s.call("GET", "/v1/subscription", auth).status, 200);
    EXPECT_EQ(s.count("SELECT count(*) FROM transactions WHERE subscription_id = 's1'"), 1);
}

}  // namespace
