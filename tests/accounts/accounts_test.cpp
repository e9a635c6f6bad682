// Accounts and the bearer guard over HTTP against the real service: the
// answers of registration, login, deactivation and the token check, the
// guard on every guarded group, concurrent registrations, and the answers
// when the key is missing or the database cannot be reached.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <vector>

#include "support/python.hpp"
#include "pkg/platform/jwt/jwt.hpp"
#include "support/harness.hpp"

namespace {

using harness::HttpResponse;
using harness::jsonQuote;
using harness::RunningApi;

// Expected error bodies are compared as exact text, so key order and spacing count as well as the
// values. The status appears twice on purpose: once inside the body, and once in front of it where
// answer() puts the HTTP status.
constexpr const char* kInvalidToken = R"({"errorCode":"401001","message":"Invalid token","statusCode":401})";
constexpr const char* kUnavailable = R"({"errorCode":"503001","message":"Database unavailable","statusCode":503})";
constexpr const char* kExists = R"({"errorCode":"400101","message":"User already exists","statusCode":400})";
constexpr const char* kNotCreated = R"({"errorCode":"400102","message":"Error creating user","statusCode":400})";
constexpr const char* kEmailNotFound = R"({"errorCode":"400103","message":"Email not found","statusCode":400})";
constexpr const char* kWrongPassword = R"({"errorCode":"400104","message":"Incorrect password","statusCode":400})";
constexpr const char* kDeactivated =
    R"({"errorCode":"400106","message":"Can't log in. User is deactivated.","statusCode":400})";

// Joins status and body so that one comparison checks both and a failure prints both, for example
// 401, a space, then the JSON text.
std::string answer(const HttpResponse& r) { return std::to_string(r.status) + " " + r.body; }

// The views carry their own length, so a password with a NUL inside is handed to jsonQuote whole
// instead of being cut there.
std::string registration(std::string_view username, std::string_view email, std::string_view password) {
    return "{\"username\":" + jsonQuote(username) + ",\"email\":" + jsonQuote(email) +
           ",\"password\":" + jsonQuote(password) + "}";
}

// Without `remember` the key is left out rather than sent as false, so plain logins also test the
// server's default.
std::string loginBody(std::string_view email, std::string_view password, bool remember = false) {
    return "{\"email\":" + jsonQuote(email) + ",\"password\":" + jsonQuote(password) +
           (remember ? ",\"rememberMe\":true}" : "}");
}

// Decodes base64url without padding; `seg` must hold only letters of the alphabet. Each letter
// adds six bits and a byte leaves as soon as eight are waiting: "eyJh" is 30, 50, 9, 33 and gives
// the three bytes {"a. The two or four bits left over at the end of a shorter group are dropped.
std::string unbase64url(std::string_view seg) {
    static const std::string alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    int acc = 0, bits = 0;
    for (char c : seg) {
        // At most 12 bits are ever waiting, so 24 are plenty. The mask stops `acc` from growing
        // with the segment, which would overflow the int.
        acc = (acc << 6 | static_cast<int>(alpha.find(c))) & 0xFFFFFF;
        bits += 6;
        // The shift binds tighter than the &, and `bits` is lowered before it is used as the
        // shift. With 12 bits waiting, the shift is 4 and the upper eight leave; the lower four
        // stay for the next round.
        if (bits >= 8) out.push_back(static_cast<char>(acc >> (bits -= 8) & 0xFF));
    }
    return out;
}

// The decoded header and claims texts of a compact token.
std::pair<std::string, std::string> segments(const std::string& token) {
    // The header lies before the first dot and the claims between the first and the last; the
    // signature is not decoded. In "aa.bbb.c" the dots are at 2 and 6, so the claims start at 3
    // and are 6 - 2 - 1 = 3 long.
    const size_t a = token.find('.'), b = token.rfind('.');
    return {unbase64url(token.substr(0, a)), unbase64url(token.substr(a + 1, b - a - 1))};
}

// Checks the 8-4-4-4-12 layout in lower-case hex. Index 14 is the version digit and index 19 the
// variant, which may be 8, 9, a or b. The size test comes first because the two index reads rely
// on it.
bool isUuidV4(std::string_view s) {
    if (s.size() != 36 || s[14] != '4' || std::string_view("89ab").find(s[19]) == std::string_view::npos) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (s[i] == '-')) return false;
        if (!dash && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
    }
    return true;
}

// A bcrypt string is the 7-character prefix, then 22 characters of salt and 31 of hash, 60 in all.
// The alphabet search starts at 7 because the prefix's dollar signs are not part of the alphabet.
bool isBcrypt2a10(std::string_view s) {
    constexpr std::string_view alphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    return s.size() == 60 && s.substr(0, 7) == "$2a$10$" && s.find_first_not_of(alphabet, 7) == std::string_view::npos;
}

// Signs with the key that the suite's server also uses, so a token made here has a good signature
// and can only be refused for the account it names. The result is dereferenced unchecked, so
// creation has to succeed.
std::string signedToken(std::string_view id) {
    return *platform::jwt::createToken(id, false, harness::kAccessSecret, std::time(nullptr));
}

// The tests of this suite share one running API and its database, and accounts stay registered
// from one test to the next. Each test therefore needs usernames and emails that no other test
// uses.
class Accounts : public ::testing::Test {
protected:
    // Leaves `api_` empty when no test database is configured. The requirement in SetUp comes
    // before each test body, because the helpers below dereference `api_` without looking.
    static void SetUpTestSuite() {
        if (harness::testDatabaseURL().empty()) return;
        harness::StartOptions o;
        o.env["API_MODE"] = "release";
        api_.emplace(harness::startApi("accounts", o));
    }
    static void TearDownTestSuite() { api_.reset(); }
    void SetUp() override { REQUIRE_TEST_DATABASE(); }

    static HttpResponse post(std::string_view path, std::string_view body) { return api_->request("POST", path, body); }
    static HttpResponse signUp(std::string_view username, std::string_view email, std::string_view password = "pw") {
        return post("/v1/auth/register", registration(username, email, password));
    }
    static HttpResponse logIn(std::string_view email, std::string_view password, bool remember = false) {
        return post("/v1/auth/login", loginBody(email, password, remember));
    }
    // Registers and logs in; answers the token.
    static std::string account(std::string_view name) {
        // The address is always the name plus @example.org, and callers rely on that when they log
        // in again. The name must be unused, as a second registration is refused. EXPECT is used
        // because gtest's ASSERT macros cannot return from a function that has a result.
        const std::string email = std::string(name) + "@example.org";
        EXPECT_EQ(signUp(name, email).status, 200);
        auto r = logIn(email, "pw");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["token"].GetString();
    }
    // Selects one constant per matching row, so the size of the result is the number of matches.
    // Both arguments are pasted into the statement, so `value` must not contain a single quote.
    static size_t rowsWhere(const std::string& column, const std::string& value) {
        // Test-only values, never outside input.
        return harness::querySql(api_->databaseURL, "SELECT 1 FROM users WHERE " + column + " = '" + value + "'")
            .size();
    }

    // Static because gtest builds a new fixture object for each test, while the server has to
    // outlive them all.
    static inline std::optional<RunningApi> api_;
};

}  // namespace

TEST_F(Accounts, RegistrationAnswersThePublicViewAndStoresAHash) {
    auto r = signUp("alice", "alice@example.org", "s3cret");
    ASSERT_EQ(r.status, 200) << r.body;
    auto doc = r.json();
    std::vector<std::string> keys;
    for (const auto& m : doc.GetObject()) keys.emplace_back(m.name.GetString());
    // Comparing the whole list catches an extra key such as the password or the active flag, a
    // missing key, and a changed order.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "dateCreated", "dateUpdated", "username", "email"}));
    const std::string id = doc["id"].GetString();
    EXPECT_TRUE(isUuidV4(id)) << id;
    // Equal texts mean that a new account carries one timestamp in both fields, not two readings
    // of the clock.
    EXPECT_STREQ(doc["dateCreated"].GetString(), doc["dateUpdated"].GetString());
    EXPECT_STREQ(doc["username"].GetString(), "alice");
    EXPECT_STREQ(doc["email"].GetString(), "alice@example.org");

    // The stored row is read directly because the answer shows neither the active flag nor the
    // hash. PostgreSQL writes a true boolean as "t".
    auto row =
        harness::querySql(api_->databaseURL, "SELECT is_active, password, username FROM users WHERE id = '" + id + "'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row.at(0, 0), "t");
    EXPECT_TRUE(isBcrypt2a10(row.at(0, 1))) << row.at(0, 1);
    // The form of the hash alone does not show that it belongs to this password; a login does.
    EXPECT_EQ(logIn("alice@example.org", "s3cret").status, 200);
}

// Keys of the body replace the defaults, id and active flag included.
TEST_F(Accounts, BodyReplacesDefaults) {
    auto r = post("/v1/auth/register",
                  R"({"id":"my-own-id","isActive":false,"username":"bob","email":"bob@example.org","password":"pw"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_STREQ(r.json()["id"].GetString(), "my-own-id");
    EXPECT_EQ(answer(logIn("bob@example.org", "pw")), std::string("400 ") + kDeactivated);
    // The wrong password gets the same answer as the right one, so the active flag decides before
    // the password does.
    EXPECT_EQ(answer(logIn("bob@example.org", "wrong")), std::string("400 ") + kDeactivated);
}

TEST_F(Accounts, RegistrationRefusals) {
    // This account is what the first two cases collide with, one through its email and the other
    // through its username.
    ASSERT_EQ(signUp("carol", "carol@example.org").status, 200);
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    };
    // Each duplicate case repeats just one of the two unique fields, so each rule is tested alone.
    // The length 7 given to std::string keeps the NUL and the text after it; without it the
    // password would be plain "pw" and be accepted.
    const Case cases[] = {
        {"same email, other username", registration("carol2", "carol@example.org", "pw"),
         std::string("400 ") + kExists},
        {"same username, other email", registration("carol", "carol2@example.org", "pw"),
         std::string("400 ") + kExists},
        {"no username", R"({"email":"nouser@example.org","password":"pw"})", std::string("400 ") + kNotCreated},
        {"no email", R"({"username":"noemail","password":"pw"})", std::string("400 ") + kNotCreated},
        // bcrypt would hash only the text before the NUL.
        {"password holding NUL", registration("nul", "nul@example.org", std::string("pw\0tail", 7)),
         std::string("400 ") + kNotCreated},
        {"empty JSON body", "", R"(400 {"error":"EOF"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The content type is given explicitly so that the empty body, too, is presented as JSON.
        auto r = api_->request("POST", "/v1/auth/register", c.body, {{"Content-Type", "application/json"}});
        EXPECT_EQ(answer(r), c.expected);
    }
    // A refusal must leave no row behind: carol's address still has only the first registration,
    // and the refused accounts have none.
    EXPECT_EQ(rowsWhere("email", "carol@example.org"), 1u);
    EXPECT_EQ(rowsWhere("username", "noemail"), 0u);
    EXPECT_EQ(rowsWhere("email", "nouser@example.org"), 0u);
    EXPECT_EQ(rowsWhere("email", "nul@example.org"), 0u);
    // Comparison is exact: another letter case is another email.
    EXPECT_EQ(signUp("carol3", "Carol@example.org").status, 200);
}

TEST_F(Accounts, LoginRefusals) {
    ASSERT_EQ(signUp("dave", "dave@example.org", "right").status, 200);
    // Registers an empty password, so the cases below can tell "no password given" from "wrong
    // password" on an account where empty is correct.
    ASSERT_EQ(signUp("erin", "erin@example.org", "").status, 200);
    // Accounts stored side by side before registrations were serialised.
    harness::querySql(api_->databaseURL,
                      "INSERT INTO users VALUES ('dup1', now(), now(), true, 'dup1', 'x', 'dup@example.org'),"
                      " ('dup2', now(), now(), true, 'dup2', 'x', 'dup@example.org')");
    struct Case {
        const char* email;
        std::string password;
        std::string expected;
    };
    // The first three cases fail at the email: unknown, different letter case, and an address held
    // by two rows, where neither row is picked. The others find one account and fail at the
    // password. The length 10 keeps the text after the NUL, so a comparison that stopped at the
    // NUL would wrongly accept "right".
    const Case cases[] = {
        {"nobody@example.org", "", std::string("400 ") + kEmailNotFound},
        {"Dave@example.org", "right", std::string("400 ") + kEmailNotFound},
        {"dup@example.org", "x", std::string("400 ") + kEmailNotFound},
        {"dave@example.org", "wrong", std::string("400 ") + kWrongPassword},
        {"dave@example.org", "", std::string("400 ") + kWrongPassword},
        {"dave@example.org", std::string("right\0more", 10), std::string("400 ") + kWrongPassword},
        {"erin@example.org", "x", std::string("400 ") + kWrongPassword},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.email) + " / " + c.password);
        EXPECT_EQ(answer(logIn(c.email, c.password)), c.expected);
    }
    // The right passwords still work after the refused attempts, so those did not lock the
    // accounts.
    EXPECT_EQ(logIn("dave@example.org", "right").status, 200);
    EXPECT_EQ(logIn("erin@example.org", "").status, 200);  // an empty password is a password
}

TEST_F(Accounts, TokenFormAndLifetimes) {
    auto reg = signUp("frank", "frank@example.org");
    ASSERT_EQ(reg.status, 200);
    const std::string id = reg.json()["id"].GetString();
    // The same account logs in twice, once for each token lifetime.
    for (bool remember : {false, true}) {
        SCOPED_TRACE(remember);
        // The fine clock the server stamps with: std::time reads a coarse one
        // that can lag a second behind just after the second turns.
        const auto seconds = [] {
            return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
        // The two readings bracket the login, so the issue time worked out below must fall between
        // them, whatever the request took.
        const int64_t before = seconds();
        auto r = logIn("frank@example.org", "pw", remember);
        const int64_t after = seconds();
        ASSERT_EQ(r.status, 200) << r.body;
        auto doc = r.json();
        // The login answer holds the token and nothing else.
        ASSERT_EQ(doc.MemberCount(), 1u);
        const std::string token = doc["token"].GetString();
        auto [header, claims] = segments(token);
        EXPECT_EQ(header, R"({"alg":"HS256","typ":"JWT"})");
        // The claims are checked as text, because only the expiry is not known beforehand. `head`
        // is 25 characters long; with an expiry of 8200 the first non-digit after it is at 29, and
        // the four characters between are the number.
        const std::string head = R"({"authorized":true,"exp":)";
        const size_t digits = claims.find_first_not_of("0123456789", head.size());
        ASSERT_EQ(claims.substr(0, head.size()), head) << claims;
        // At least one digit is required before going on, since std::stoll throws on an empty
        // text.
        ASSERT_GT(digits, head.size()) << claims;
        const std::string exp = claims.substr(head.size(), digits - head.size());
        // Putting the text together again from its parts proves that there are no further claims
        // and that their order is fixed.
        EXPECT_EQ(claims, head + exp + R"(,"id":")" + id + R"("})");
        // Takes the lifetime off the expiry to get the issue time: 7200 seconds is two hours,
        // 172800 is two days. An expiry of 8200 on a plain login means it was issued at 1000.
        const int64_t issuedAt = std::stoll(exp) - (remember ? 172800 : 7200);
        EXPECT_GE(issuedAt, before);
        EXPECT_LE(issuedAt, after);

        if (!remember) {
            // An independent verifier accepts it.
            auto py = testpy::run(
                "import sys\n"
                "try:\n    import jwt\nexcept ImportError:\n    sys.exit(3)\n"
                "print(jwt.decode(sys.argv[1], sys.argv[2], algorithms=['HS256'])['id'], end='')\n",
                {token, std::string(harness::kAccessSecret)});
            // The script exits with 3 when Python has no jwt module; the comparison is made only
            // where the verifier could run. It prints the id without a newline, so the output can
            // be compared as it is.
            if (!testpy::unavailable(py)) {
                EXPECT_EQ(py.status, 0);
                EXPECT_EQ(py.out, id);
            }
        }
    }
}

// A deactivated account loses access at once, with the tokens it already has.
TEST_F(Accounts, DeactivationTakesEffectAtOnce) {
    const std::string token = account("grace");
    const harness::Headers auth = {harness::bearer(token)};
    EXPECT_EQ(answer(api_->request("GET", "/v1/auth/check-token?token=" + token)), R"(200 {"valid":true})");
    // Only "not 401" matters here: the guard let the token through, whatever the wallet list
    // answers.
    EXPECT_NE(api_->request("GET", "/v1/wallet", "", auth).status, 401);

    EXPECT_EQ(answer(api_->request("DELETE", "/v1/auth/deactivate", "", auth)),
              R"(200 {"message":"User successfully deactivated."})");
    // Repeating the deactivation is no quiet success: the guard refuses the token before the
    // operation is reached.
    EXPECT_EQ(answer(api_->request("DELETE", "/v1/auth/deactivate", "", auth)), std::string("401 ") + kInvalidToken);
    EXPECT_EQ(answer(api_->request("GET", "/v1/wallet", "", auth)), std::string("401 ") + kInvalidToken);
    // The token check reports the same token as invalid with 400, while guarded routes answer 401.
    EXPECT_EQ(answer(api_->request("GET", "/v1/auth/check-token?token=" + token)), R"(400 {"valid":false})");
    EXPECT_EQ(answer(logIn("grace@example.org", "pw")), std::string("400 ") + kDeactivated);
    EXPECT_EQ(answer(logIn("grace@example.org", "wrong")), std::string("400 ") + kDeactivated);
    // The row stays, and its email and username stay taken.
    EXPECT_EQ(answer(signUp("grace2", "grace@example.org")), std::string("400 ") + kExists);
    // IS NOT TRUE holds for false and for NULL, so the test does not depend on which of them marks
    // an inactive account.
    auto row = harness::querySql(api_->databaseURL,
                                 "SELECT is_active IS NOT TRUE, username FROM users WHERE email = 'grace@example.org'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row.at(0, 0), "t");
    EXPECT_EQ(row.at(0, 1), "grace");
}

// The guard's account lookup travels with a request's first database
// work: for an account that is gone, whatever that request would have read
// or written, the answer is the guard's and nothing is written.
TEST_F(Accounts, ADeactivatedAccountWritesNothingWhateverItSends) {
    const std::string token = account("judy");
    const harness::Headers auth = {harness::bearer(token)};
    // The wallet and the transaction are made while the account is active, so the later requests
    // aim at rows that exist and belong to the user. A refusal then cannot come from a missing
    // target.
    auto created = api_->request("POST", "/v1/wallet", R"({"name":"kept"})", auth);
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string wallet = created.json()["id"].GetString();
    const std::string gain = harness::catalogueIds(api_->databaseURL, "transactionTypes").at("gain");
    const std::string tx = "{\"walletId\":" + jsonQuote(wallet) + ",\"transactionTypeId\":" + jsonQuote(gain) +
                           ",\"amount\":\"2.50\",\"description\":\"d\"}";
    ASSERT_EQ(api_->request("POST", "/v1/transaction", tx, auth).status, 200);
    ASSERT_EQ(api_->request("DELETE", "/v1/auth/deactivate", "", auth).status, 200);

    // Answers the first column of the first row as text, so it serves for the user's id as well as
    // for counts.
    auto count = [&](const std::string& sql) { return harness::querySql(api_->databaseURL, sql).at(0, 0); };
    // Test values only, never outside input.
    const std::string user = count("SELECT id FROM users WHERE username = 'judy'");
    // The names are included because a rename leaves the count alone: a lone wallet reads "1/kept"
    // before and would read "1/renamed" after.
    const std::string ownWallets =
        "SELECT count(*) || '/' || string_agg(name, ',') FROM wallets WHERE user_id = '" + user + "'";
    const std::string ownTransactions = "SELECT count(*) FROM transactions WHERE wallet_id = '" + wallet + "'";
    // Taken after the deactivation and before the refused requests, so a difference can only come
    // from the latter.
    const std::string before = count(ownWallets), txBefore = count(ownTransactions);

    struct Case {
        const char* method;
        std::string path, body;
        harness::Headers headers;
    };
    const harness::Headers keyed = {harness::bearer(token), {"Idempotency-Key", "judy-key-1"}};
    // The requests differ in what they would do first, and some are faulty in themselves, with an
    // unknown relation or broken JSON. Even for those the guard's 401 must win over the error they
    // would otherwise earn.
    const Case cases[] = {
        {"GET", "/v1/wallet/" + wallet, "", auth},                            // read in a transaction
        {"GET", "/v1/wallet/" + wallet + "?embed=NoSuchRelation", "", auth},  // refused before the database
        {"GET", "/v1/wallet?embed=NoSuchRelation", "", auth},
        {"GET", "/v1/wallet", "", auth},                    // page and count on the pool
        {"GET", "/v1/transaction", "", auth},               // catch-up first
        {"POST", "/v1/wallet", R"({"name":"new"})", auth},  // a write first
        {"POST", "/v1/wallet", "{not json", auth},          // answered before any database work
        {"PUT", "/v1/wallet/" + wallet, R"({"name":"renamed"})", auth},
        {"POST", "/v1/transaction", tx, auth},   // a read, then the write
        {"POST", "/v1/transaction", tx, keyed},  // behind the key's lookup
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        EXPECT_EQ(answer(api_->request(c.method, c.path, c.body, c.headers)), std::string("401 ") + kInvalidToken);
    }
    EXPECT_EQ(count(ownWallets), before);
    EXPECT_EQ(count(ownTransactions), txBefore);
    // A refused request must not leave its idempotency key recorded either.
    EXPECT_EQ(count("SELECT count(*) FROM idempotency_keys WHERE user_id = '" + user + "'"), "0");
}

TEST_F(Accounts, CheckToken) {
    const std::string token = account("heidi");
    struct Case {
        const char* name;
        std::string target;
        harness::Headers headers;
        const char* expected;
    };
    // The token counts only as a query parameter; in the Authorization header it is ignored. The
    // extra "x" spoils the signature, while the last token is correctly signed and fails only
    // because its account does not exist.
    const Case cases[] = {
        {"valid", "/v1/auth/check-token?token=" + token, {}, R"(200 {"valid":true})"},
        {"no token", "/v1/auth/check-token", {}, R"(400 {"valid":false})"},
        {"only in the header", "/v1/auth/check-token", {harness::bearer(token)}, R"(400 {"valid":false})"},
        {"garbage", "/v1/auth/check-token?token=abc.def.ghi", {}, R"(400 {"valid":false})"},
        {"altered", "/v1/auth/check-token?token=" + token + "x", {}, R"(400 {"valid":false})"},
        {"names no account", "/v1/auth/check-token?token=" + signedToken("no-such-user"), {}, R"(400 {"valid":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(api_->request("GET", c.target, "", c.headers)), c.expected);
    }
}

TEST_F(Accounts, GuardOnEveryGuardedRoute) {
    const std::string token = account("ivan");
    // Correctly signed but for no account, so the guard has to look the account up and cannot rely
    // on the signature alone.
    const std::string stranger = signedToken("no-such-user");
    // Made-up ids are enough, because the guard has to answer before a route looks for its row.
    const std::pair<const char*, const char*> guarded[] = {
        {"GET", "/v1/wallet"},
        {"POST", "/v1/wallet"},
        {"GET", "/v1/wallet/some-id"},
        {"GET", "/v1/wallet/wallet-header"},
        {"GET", "/v1/transaction"},
        {"PUT", "/v1/transaction/some-id"},
        {"GET", "/v1/transaction-type"},
        {"GET", "/v1/subscription"},
        {"PUT", "/v1/subscription/end/some-id"},
        {"GET", "/v1/subscription-type"},
        {"DELETE", "/v1/auth/deactivate"},
    };
    for (const auto& [method, path] : guarded) {
        SCOPED_TRACE(std::string(method) + " " + path);
        auto r = api_->request(method, path);
        EXPECT_EQ(answer(r), std::string("401 ") + kInvalidToken);
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(api_->request(method, path, "", {harness::bearer(stranger)}).status, 401);
        // Two spaces after the scheme are refused, while the same lower-case scheme with one space
        // passes below.
        EXPECT_EQ(api_->request(method, path, "", {{"Authorization", "bearer  " + token}}).status, 401);
        // DELETE is left out because the valid token would really deactivate ivan, and his token
        // would be refused from then on.
        if (std::string_view(method) != "DELETE") {
            EXPECT_NE(api_->request(method, path, "", {{"Authorization", "bearer " + token}}).status, 401);
        }
    }
    // These paths are open without a token. The token check itself answers 400 here, so the test
    // asks only that it is not 401.
    for (const char* path : {"/v1/api", "/v1/auth/check-token", "/ping"}) {
        SCOPED_TRACE(path);
        EXPECT_NE(api_->request("GET", path).status, 401);
    }
}

TEST_F(Accounts, ConcurrentRegistrationsKeepOneAccount) {
    // The race window is a few milliseconds, so it is run several times,
    // every racer released at the same moment.
    constexpr int kRacers = 16, kRounds = 4;
    // The round number goes into the contested names, because accounts of earlier rounds remain
    // and would make every racer of a later round lose.
    for (int round = 0; round < kRounds; ++round) {
        const std::string n = std::to_string(round);
        struct Race {
            const char* name;
            std::function<std::string(int)> body;
            std::string column, value;
        };
        // In each race the racers share one field and differ in the other, so a refusal can come
        // only from the contested one. `column` and `value` name that field for the row count
        // afterwards.
        const Race races[] = {
            {"one email",
             [&](int i) {
                 return registration("racer" + n + "_" + std::to_string(i), "race" + n + "@example.org", "pw");
             },
             "email", "race" + n + "@example.org"},
            {"one username",
             [&](int i) {
                 return registration("samename" + n, "same" + n + "_" + std::to_string(i) + "@example.org", "pw");
             },
             "username", "samename" + n},
        };
        for (const auto& race : races) {
            SCOPED_TRACE(std::string(race.name) + ", round " + n);
            // The count must equal the number of racers: each one arrives and waits, and the last
            // arrival lets all of them go.
            std::latch start(kRacers);
            std::vector<std::future<HttpResponse>> runs;
            // std::launch::async is needed: a deferred task would run only inside get(), and the
            // first would wait at the latch for racers that never start. `i` is copied because the
            // loop changes it; the rest may be references, since all futures are collected before
            // `race` and `start` go away.
            for (int i = 0; i < kRacers; ++i)
                runs.push_back(std::async(std::launch::async, [&, i] {
                    // The body is built before the latch, so that nothing but the request itself
                    // follows the release.
                    const std::string body = race.body(i);
                    start.arrive_and_wait();
                    return post("/v1/auth/register", body);
                }));
            int created = 0, refused = 0;
            for (auto& f : runs) {
                auto r = f.get();
                if (r.status == 200) ++created;
                else if (answer(r) == std::string("400 ") + kExists) ++refused;
                else ADD_FAILURE() << answer(r);
            }
            // Of 16 racers one must win and 15 must get the "already exists" answer; another
            // error, even a harmless-looking one, is reported as a failure above.
            EXPECT_EQ(created, 1);
            EXPECT_EQ(refused, kRacers - 1);
            EXPECT_EQ(rowsWhere(race.column, race.value), 1u);
        }
    }
}

// Without a key no token is issued (the failure is logged) and none verifies.
TEST(AccountsWithoutSecret, NoTokenIssuedNoneAccepted) {
    // These tests use no fixture, so they check for the database themselves.
    REQUIRE_TEST_DATABASE();
    harness::StartOptions o;
    o.env["API_MODE"] = "release";
    o.env["ACCESS_SECRET"] = "";
    auto api = harness::startApi("accounts_nokey", o);
    ASSERT_EQ(api.request("POST", "/v1/auth/register", registration("judy", "judy@example.org", "pw")).status, 200);
    EXPECT_EQ(answer(api.request("POST", "/v1/auth/login", loginBody("judy@example.org", "pw"))),
              R"(200 {"token":""})");
    // The client sees only a 200 with an empty token, so the log on standard error is where the
    // failure shows. The text must match the server's spelling exactly.
    EXPECT_NE(api.process->stderrText().find("Error occured. "), std::string::npos) << api.process->stderrText();
    // A well-formed token signed with the harness's key must be turned down both by the guard and
    // by the token check.
    const std::string forged = signedToken("anyone");
    EXPECT_EQ(api.request("GET", "/v1/wallet", "", {harness::bearer(forged)}).status, 401);
    EXPECT_EQ(answer(api.request("GET", "/v1/auth/check-token?token=" + forged)), R"(400 {"valid":false})");
}

// An unreachable database is never answered as "not found" or as success;
// a request without a valid token is still refused as such.
TEST(AccountsDatabaseDown, AnswersUnavailable) {
    REQUIRE_TEST_DATABASE();
    harness::StartOptions o;
    // Migrations are switched off because there is no database to run them on.
    o.migrate = false;
    o.env["API_MODE"] = "release";
    // A port reported as free should have nothing listening, so connecting fails while the API
    // itself runs.
    o.env["DATABASE_URL"] =
        "postgres://postgres@127.0.0.1:" + std::to_string(harness::freePort()) + "/nothing?sslmode=disable";
    auto api = harness::startApi("accounts_down", o);
    // The signature is good, so the guard gets as far as looking up the account, and that lookup
    // is what fails.
    const std::string token = signedToken("3f1c2a9e-5b7d-4e8f-9a0b-1c2d3e4f5a6b");
    const std::string down = std::string("503 ") + kUnavailable;
    EXPECT_EQ(answer(api.request("POST", "/v1/auth/register", registration("kim", "kim@example.org", "pw"))), down);
    EXPECT_EQ(answer(api.request("POST", "/v1/auth/login", loginBody("kim@example.org", "pw"))), down);
    EXPECT_EQ(answer(api.request("DELETE", "/v1/auth/deactivate", "", {harness::bearer(token)})), down);
    EXPECT_EQ(answer(api.request("GET", "/v1/wallet", "", {harness::bearer(token)})), down);
    // The token check must not say "valid":false here, as it cannot know: the lookup failed, the
    // token did not.
    EXPECT_EQ(answer(api.request("GET", "/v1/auth/check-token?token=" + token)), down);

    // A missing token or a spoiled signature can be judged without the database, so these keep
    // their usual answers instead of 503.
    EXPECT_EQ(answer(api.request("DELETE", "/v1/auth/deactivate")), std::string("401 ") + kInvalidToken);
    EXPECT_EQ(answer(api.request("GET", "/v1/wallet", "", {harness::bearer(token + "x")})),
              std::string("401 ") + kInvalidToken);
    EXPECT_EQ(answer(api.request("GET", "/v1/auth/check-token")), R"(400 {"valid":false})");
}
