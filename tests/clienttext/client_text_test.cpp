// Client text that PostgreSQL cannot hold (bytes that are not UTF-8, NUL)
// on every kind of route, through the real service with the database up:
// each request gets the answer its route gives, never 503, and what an
// answer shows is what was stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.hpp"
#include "support/suite.hpp"

namespace {

using harness::jsonQuote;

const std::string kR = "\xef\xbf\xbd";  // U+FFFD
const harness::Headers kForm{{"Content-Type", "application/x-www-form-urlencoded"}};

// The first list is taken by value, so adding a content type for one request leaves the caller's
// auth headers unchanged for the next.
harness::Headers with(harness::Headers h, const harness::Headers& more) {
    h.insert(h.end(), more.begin(), more.end());
    return h;
}

// SetUpTestSuite runs once before the first test, not before each one. The tests therefore
// register separate users, and the exact counts rely on texts that no other test here stores.
class ClientText : public harness::ApiSuite {
protected:
    static void SetUpTestSuite() { start("clienttext"); }
};

TEST_F(ClientText, ReadsListsAndTheHeaderAnswerWhatTheyUsed) {
    auto a = user("reader");
    const std::string w = wallet(a, "w");
    // Expected values follow one rule: an invalid byte becomes U+FFFD and NUL disappears. So
    // %FF%00x is shown as U+FFFD followed by x, and name%00%7Cdesc reads as name|desc, which sorts
    // by "name DESC". The two lists filtered by walletId name no sort and show the default one.
    struct Case {
        std::string path;
        const char* key;  // the answer's field that shows what was used
        std::string shown;
    } cases[] = {
        {"/v1/wallet/%FF", "id", kR},
        {"/v1/transaction/%FF%00x", "id", kR + "x"},
        {"/v1/subscription/a%C3", "id", "a" + kR},
        {"/v1/wallet/wallet-header?walletId=%FF", "walletId", kR},
        {"/v1/transaction?walletId=%FF", "sortBy", "date_created DESC"},
        {"/v1/subscription?walletId=%C3%00", "sortBy", "date_created DESC"},
        {"/v1/wallet?sortBy=%FF", "sortBy", kR},
        {"/v1/wallet?sortBy=name%00%7Cdesc", "sortBy", "name DESC"},
        {"/v1/transaction?embed=Wallet.%FF", "embed", "Wallet." + kR},
        {"/v1/subscription?embed=%00", "embed", ""},
    };
    for (const auto& c : cases) {
        auto r = api().request("GET", c.path, "", a.auth);
        // ASSERT stops the test here, since an error answer may lack the field read on the next
        // line.
        ASSERT_EQ(r.status, 200) << c.path << ": " << r.body;
        EXPECT_EQ(r.json()[c.key].GetString(), c.shown) << c.path;
    }
    // A wallet filter that names none of the caller's wallets lists nothing.
    EXPECT_EQ(api().request("GET", "/v1/transaction?walletId=%FF", "", a.auth).json()["totalRecords"].GetInt(), 0);
    // A valid id still finds its wallet, so the 200 answers above do not come at the cost of
    // ordinary lookups.
    EXPECT_EQ(api().request("GET", "/v1/wallet/" + w, "", a.auth).json()["name"].GetString(), std::string("w"));
}

TEST_F(ClientText, WritesStoreAndAnswerTheSameTextInEveryFormat) {
    auto a = user("writer");
    const std::string stored = "a" + kR + "b";
    // Each body spells the same name, a, FF, NUL, b, in its own syntax; XML leaves out the NUL,
    // which it cannot express. The multipart body adds its NUL through std::string because a plain
    // literal would end there.
    struct Case {
        const char* format;
        std::string body;
        harness::Headers headers;
    } cases[] = {
        {"json", "{\"name\":\"a\xff\\u0000b\"}", {}},
        {"form", "name=a%FF%00b", kForm},
        {"query", "", {{"Content-Type", "text/plain"}}},
        {"multipart",
         "--B\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\na\xff" + std::string(1, '\0') + "b\r\n--B--\r\n",
         {{"Content-Type", "multipart/form-data; boundary=B"}}},
        {"xml",
         "<W><Name>a\xff"
         "b</Name></W>",
         {{"Content-Type", "application/xml"}}},
        {"yaml", "name: \"a\xff\\0b\"\n", {{"Content-Type", "application/x-yaml"}}},
    };
    for (const auto& c : cases) {
        // The query case sends an empty body, so its name has to travel in the URL.
        const std::string path = std::string("/v1/wallet") + (std::string(c.format) == "query" ? "?name=a%FF%00b" : "");
        auto r = api().request("POST", path, c.body, with(a.auth, c.headers));
        ASSERT_EQ(r.status, 200) << c.format << ": " << r.body;
        EXPECT_EQ(r.json()["name"].GetString(), stored) << c.format;
        // Reads the row directly from the database, so an answer that shows repaired text while
        // something else was stored would fail.
        EXPECT_EQ(sql("SELECT name FROM wallets WHERE id = '" + std::string(r.json()["id"].GetString()) + "'").at(0, 0),
                  stored)
            << c.format;
    }

    // A transaction's description, and a catalogue's type code.
    const std::string w = wallet(a, "w");
    auto tx = api().request("POST", "/v1/transaction",
                            "walletId=" + w + "&transactionTypeId=" + typeId("gain") + "&amount=1&description=%00d%FF",
                            with(a.auth, kForm));
    ASSERT_EQ(tx.status, 200) << tx.body;
    // The description %00d%FF loses its NUL and has its last byte replaced, leaving d and U+FFFD.
    EXPECT_EQ(tx.json()["description"].GetString(), "d" + kR);
    EXPECT_EQ(count("SELECT count(*) FROM transactions WHERE description = 'd" + kR + "'"), 1);
    auto type = api().request("POST", "/v1/transaction-type", "name=n%00&type=%FF", with(a.auth, kForm));
    ASSERT_EQ(type.status, 200) << type.body;
    EXPECT_EQ(type.json()["type"].GetString(), kR);
    EXPECT_EQ(type.json()["name"].GetString(), std::string("n"));

    // Edits of records named by such ids change nothing and do not fail
    // the database.
    for (const char* path :
         {"/v1/wallet/%FF", "/v1/transaction/%C3", "/v1/subscription/%FF%00", "/v1/subscription/end/%C3"}) {
        // The routes may answer differently for an unknown id, so only 503 is ruled out.
        auto r = api().request("PUT", path, R"({"name":"x","description":"x"})", a.auth);
        EXPECT_NE(r.status, 503) << path << ": " << r.body;
    }
    // No other write in this file uses the name x, so a single such wallet would mean that one of
    // the edits took effect.
    EXPECT_EQ(count("SELECT count(*) FROM wallets WHERE name = 'x'"), 0);
}

TEST_F(ClientText, AccountsReadTheSameTextWhateverTheFormat) {
    // %40 is the @ sign, so the email arrives as e, FF, @x and is stored with U+FFFD in place of
    // FF.
    auto registered = api().request("POST", "/v1/auth/register", "username=u%FF%00&email=e%FF%40x&password=pw", kForm);
    ASSERT_EQ(registered.status, 200) << registered.body;
    EXPECT_EQ(registered.json()["username"].GetString(), "u" + kR);
    EXPECT_EQ(registered.json()["email"].GetString(), "e" + kR + "@x");
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE username = 'u" + kR + "' AND email = 'e" + kR + "@x'"), 1);
    // The same bytes in JSON name the same account.
    auto login = api().request("POST", "/v1/auth/login", "{\"email\":\"e\xff@x\",\"password\":\"pw\"}");
    // Login succeeds only if the raw byte in JSON is repaired to the same text that registration
    // stored from the form.
    EXPECT_EQ(login.status, 200) << login.body;
    auto unknown = api().request("POST", "/v1/auth/login", "email=%FF&password=pw", kForm);
    // The lone FF becomes U+FFFD, which no account has as its email, so the lookup ends in the
    // ordinary not-found answer and not a database failure.
    EXPECT_EQ(unknown.body, R"({"errorCode":"400103","message":"Email not found","statusCode":400})");
}

}  // namespace
