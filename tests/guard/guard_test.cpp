// The bearer guard over a request context, with the account lookup answered
// by a stand-in executor: header spellings, token checks at the time-claim
// boundaries, the account's state, and the key it was given. Also the
// lifetimes of issued tokens.
#include "pkg/middleware/auth.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <any>
#include <optional>
#include <string>
#include <vector>

#include "pkg/models/answers.hpp"
#include "pkg/platform/jwt/jwt.hpp"
#include "pkg/services/users.hpp"
#include "support/results.hpp"

namespace {

using platform::clock::FixedClock;
using platform::clock::Time;
using platform::pg::Error;

// Both the time of issue and the default clock reading. The forged nbf, iat and exp claims in
// TokenChecks spell this number out, so they have to move with it.
constexpr int64_t kNow = 1700000000;
constexpr const char* kKey = "guard-test-key";
constexpr const char* kUser = "3f1c2a9e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
// Compared with the response body byte for byte, so key order and spacing count. Wrong header, bad
// token and refused account all share this one body.
constexpr const char* kInvalid = R"({"errorCode":"401001","message":"Invalid token","statusCode":401})";
constexpr const char* kUnavailable = R"({"errorCode":"503001","message":"Database unavailable","statusCode":503})";

FixedClock at(int64_t unix) { return FixedClock(Time{unix, 0, {}}); }

// Answers the account lookup with one configured outcome and records what
// it was asked.
struct FakeDb final : platform::pg::Executor {
    // Null is one row whose cell is SQL NULL, None is a result without rows.
    enum class Row { Active, Inactive, Null, None };
    Row row = Row::Active;
    // Left at its default it counts as no failure. Once set, it wins over `row`.
    Error error;
    std::vector<platform::pg::Statement> asked;

    platform::pg::Outcome exec(const platform::pg::Statement& st) override {
        // Recorded before the outcome is chosen, so a lookup that fails is counted in `asked` as
        // well.
        asked.push_back(st);
        if (error) return {error, {}};
        std::vector<std::optional<std::string>> rows;
        if (row == Row::Active) rows = {"t"};
        if (row == Row::Inactive) rows = {"f"};
        if (row == Row::Null) rows = {std::nullopt};
        return {{}, harness::oneColumn("is_active", 16, 1, rows)};
    }
    platform::pg::Both execBoth(const platform::pg::Statement& a, const platform::pg::Statement& b) override {
        // Braced initialisers run left to right, so `a` is recorded before `b`.
        return {exec(a), exec(b)};
    }
};

// Base64 in the URL alphabet without '=' padding, as JWT segments need it. For "a" (01100001) the
// loop emits 011000 = 24, 'Y'; the leftover 01 is filled up to 010000 = 16, 'Q', giving "YQ".
std::string b64url(std::string_view in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Old bits may run off the top: at most 12 are pending at once (4 left over plus 8 new), and
    // the mask with 63 drops whatever lies above the six wanted.
    uint32_t acc = 0;
    int bits = 0;
    // Signature bytes above 127 must be read as unsigned. As negative chars they would set the
    // high bits of `acc` and spoil the bits still pending.
    for (unsigned char c : in) {
        acc = acc << 8 | c;
        bits += 8;
        while (bits >= 6) out.push_back(a[acc >> (bits -= 6) & 63]);
    }
    if (bits > 0) out.push_back(a[acc << (6 - bits) & 63]);
    return out;
}

// A token of the given header and claims, signed by HMAC with the hash named
// by `mac` ("" for no signature).
std::string forge(std::string_view header, std::string_view claims, std::string_view mac = "HS256",
                  std::string_view key = kKey) {
    // The signature covers the encoded text, dot included. The header's alg is not compared with
    // `mac`, which lets a case name one algorithm and sign with another.
    std::string t = b64url(header) + "." + b64url(claims);
    std::string sig;
    if (!mac.empty()) {
        // Any other non-empty name falls through to SHA-256.
        const EVP_MD* md = mac == "HS384" ? EVP_sha384() : mac == "HS512" ? EVP_sha512() : EVP_sha256();
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(t.data()), t.size(),
             out, &len);
        // Built with the explicit length, since a digest is raw bytes and may contain zeros.
        sig = b64url(std::string(reinterpret_cast<char*>(out), len));
    }
    // Without a signature the token still ends in a dot, so it keeps three segments, the last one
    // empty.
    return t + "." + sig;
}

std::string issued(bool rememberMe = false) { return *platform::jwt::createToken(kUser, rememberMe, kKey, kNow); }

struct Guarded {
    platform::http::Context ctx;
    std::optional<models::Auth> auth;
};

// Sends one request through the middleware and the real admission code, with only the database and
// the clock replaced. It returns the context and whatever identity was left there, for
// expectGranted or expectDenied to judge.
Guarded guard(FakeDb& db, int64_t now, std::optional<std::string> authorization, std::string_view key = kKey) {
    platform::http::Request req;
    req.method = "GET";
    req.target = "/v1/wallet?token=ignored";
    // nullopt sends no header at all, while "" sends one with an empty value.
    if (authorization) req.headers.emplace_back("Authorization", *authorization);
    Guarded run{platform::http::makeContext(std::move(req)), std::nullopt};
    FixedClock clock = at(now);
    // The lambda holds references to `db`, `key` and `clock`; the middleware is built and run
    // within this one statement, while all three are alive.
    middleware::Auth([&](std::string_view token) { return services::Admit(db, token, key, clock); })(run.ctx);
    // The cast throws if "auth" holds another type, so a changed type fails the test instead of
    // passing for a missing identity.
    if (const std::any* v = run.ctx.value("auth")) run.auth = std::any_cast<models::Auth>(*v);
    return run;
}

void expectDenied(const Guarded& r) {
    EXPECT_TRUE(r.ctx.ended());
    EXPECT_EQ(r.ctx.status(), 401);
    EXPECT_EQ(r.ctx.body(), kInvalid);
    EXPECT_FALSE(r.auth.has_value());
}

void expectGranted(const Guarded& r, std::string_view id = kUser) {
    EXPECT_FALSE(r.ctx.ended()) << r.ctx.body();
    // Guards the dereference below. A failed ASSERT leaves only this helper, and the calling test
    // carries on.
    ASSERT_TRUE(r.auth.has_value());
    EXPECT_EQ(r.auth->Id, id);
}

}  // namespace

TEST(Guard, AuthorizationHeaderSpellings) {
    const std::string t = issued();
    struct Case {
        std::optional<std::string> header;
        bool granted;
    };
    // The token is valid in each case that carries one, so the header's form alone decides: the
    // scheme in any letter case, exactly one space, nothing before or after.
    const Case cases[] = {
        {"Bearer " + t, true},
        {"bearer " + t, true},
        {"BeArEr " + t, true},
        {std::nullopt, false},
        {"", false},
        {t, false},
        {"Bearer  " + t, false},
        {"Bearer\t" + t, false},
        {"Bearer " + t + " ", false},
        {" Bearer " + t, false},
        {"Token " + t, false},
        {"Bearer ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("<no header>"));
        // Fresh for each case, so `asked` holds this case's lookups only.
        FakeDb db;
        Guarded r = guard(db, kNow, c.header);
        if (c.granted) {
            expectGranted(r);
        } else {
            expectDenied(r);
            EXPECT_TRUE(db.asked.empty()) << "a refused token must not reach the database";
        }
    }
}

TEST(Guard, TokenChecks) {
    const std::string hs = R"({"alg":"HS256","typ":"JWT"})";
    const std::string idOnly = std::string(R"({"id":")") + kUser + "\"}";
    struct Case {
        const char* name;
        std::string token;
        int64_t now;
        bool granted;
    };
    // The second named by exp still passes: 1700000000 + 7200 = 1700007200 is granted, 1700007201
    // is not. Likewise nbf may equal the clock but not exceed it. The hundred years need the LL,
    // since 3,153,600,000 seconds overflow a 32-bit int.
    const Case cases[] = {
        {"fresh", issued(), kNow, true},
        {"at the second of exp", issued(), kNow + 7200, true},
        {"one second after exp", issued(), kNow + 7201, false},
        {"remembered, at exp", issued(true), kNow + 172800, true},
        {"remembered, after exp", issued(true), kNow + 172801, false},
        {"no exp never expires", forge(hs, idOnly), kNow + 100LL * 365 * 86400, true},
        {"HS384", forge(R"({"alg":"HS384"})", idOnly, "HS384"), kNow, true},
        {"HS512", forge(R"({"alg":"HS512"})", idOnly, "HS512"), kNow, true},
        {"alg none, no signature", forge(R"({"alg":"none"})", idOnly, ""), kNow, false},
        {"RS256 named, HMAC signed", forge(R"({"alg":"RS256"})", idOnly), kNow, false},
        {"ES256 named, HMAC signed", forge(R"({"alg":"ES256"})", idOnly), kNow, false},
        {"alg in lower case", forge(R"({"alg":"hs256"})", idOnly), kNow, false},
        {"other key", forge(hs, idOnly, "HS256", "another-key"), kNow, false},
        {"nbf ahead", forge(hs, std::string(R"({"nbf":1700000001,"id":")") + kUser + "\"}"), kNow, false},
        {"nbf now", forge(hs, std::string(R"({"nbf":1700000000,"id":")") + kUser + "\"}"), kNow, true},
        {"iat ahead", forge(hs, std::string(R"({"iat":1700000001,"id":")") + kUser + "\"}"), kNow, false},
        {"fractional exp cut", forge(hs, std::string(R"({"exp":1700000000.9,"id":")") + kUser + "\"}"), kNow, true},
        {"two segments", "a.b", kNow, false},
        {"garbage", "not-a-token", kNow, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDb db;
        Guarded r = guard(db, c.now, "Bearer " + c.token);
        if (c.granted) expectGranted(r);
        else expectDenied(r);
    }
}

// The account behind a valid token decides: missing, inactive or an id that
// cannot name an account is refused like a bad token; a lookup that fails
// is told apart.
TEST(Guard, AccountLookup) {
    const std::string hs = R"({"alg":"HS256"})";
    {
        FakeDb db;
        expectGranted(guard(db, kNow, "Bearer " + issued()));
        ASSERT_EQ(db.asked.size(), 1u);
        // Matched as exact text, so a reworded query has to be changed here too.
        EXPECT_EQ(db.asked[0].sql, R"(SELECT "is_active" FROM "users" WHERE "id" = $1)");
        ASSERT_EQ(db.asked[0].params.size(), 1u);
        EXPECT_EQ(db.asked[0].params[0].value, kUser);
    }
    for (auto row : {FakeDb::Row::Inactive, FakeDb::Row::Null, FakeDb::Row::None}) {
        SCOPED_TRACE(static_cast<int>(row));
        FakeDb db;
        db.row = row;
        expectDenied(guard(db, kNow, "Bearer " + issued()));
    }
    // A lookup that fails says nothing about the account: whatever the
    // database's reason, the caller is not logged out.
    for (const Error& failure :
         {Error{Error::Kind::Connection, "connection refused", ""},
          Error{Error::Kind::Postgres, "relation \"users\" does not exist", "42P01"},
          Error{Error::Kind::Postgres, "terminating connection", "57P01"},
          Error{Error::Kind::Postgres, "canceling statement due to statement timeout", "57014"}}) {
        SCOPED_TRACE(failure.message);
        FakeDb db;
        db.error = failure;
        // Capture has to start before the request. The database's reason is expected on stderr,
        // while the caller gets just the fixed 503 body.
        testing::internal::CaptureStderr();
        Guarded r = guard(db, kNow, "Bearer " + issued());
        EXPECT_NE(testing::internal::GetCapturedStderr().find(failure.message), std::string::npos);
        EXPECT_EQ(r.ctx.status(), 503);
        EXPECT_EQ(r.ctx.body(), kUnavailable);
        EXPECT_FALSE(r.auth.has_value());
    }
    {
        SCOPED_TRACE("an id that is not a string, or holds a NUL, names nobody");
        for (const std::string& claims :
             {std::string(R"({"id":42})"), std::string(R"({"sub":"x"})"), std::string(R"({"id":"a\u0000b"})")}) {
            FakeDb db;
            expectDenied(guard(db, kNow, "Bearer " + forge(hs, claims)));
            EXPECT_TRUE(db.asked.empty());
        }
    }
    {
        SCOPED_TRACE("a hostile id travels as a parameter");
        const std::string id = R"(x' OR '1'='1)";
        FakeDb db;
        db.row = FakeDb::Row::None;
        expectDenied(guard(db, kNow, "Bearer " + *platform::jwt::createToken(id, false, kKey, kNow)));
        ASSERT_EQ(db.asked.size(), 1u);
        // The fixed statement contains no "OR", so finding one would mean the id had been spliced
        // into the SQL.
        EXPECT_EQ(db.asked[0].sql.find("OR"), std::string::npos);
        EXPECT_EQ(db.asked[0].params[0].value, id);
    }
}

// The key is the one the service was given: a token signed with another
// key does not pass, and with an empty key no token is accepted and none is
// issued.
TEST(Guard, OnlyTheGivenKey) {
    const std::string t = issued();
    FakeDb db;
    expectGranted(guard(db, kNow, "Bearer " + t));
    // Same token and same active account as in the granted call above; only the key differs.
    expectDenied(guard(db, kNow, "Bearer " + t, "rotated-key"));
    expectDenied(guard(db, kNow, "Bearer " + t, ""));
    EXPECT_FALSE(services::CheckToken(t, "", at(kNow)).has_value());
    auto [token, why] = services::CreateToken(models::User{}, false, "", at(kNow));
    EXPECT_EQ(token, "");
    EXPECT_NE(why, "");
}

TEST(Guard, IssuedTokenLifetimes) {
    models::User u;
    u.Id = kUser;
    for (bool remember : {false, true}) {
        SCOPED_TRACE(remember);
        // The clock stands one nanosecond before the next second. The lifetime must still count
        // from kNow, so exp is 1700007200, not 1700007201.
        auto [token, why] = services::CreateToken(u, remember, kKey, FixedClock(Time{kNow, 999'999'999, {}}));
        ASSERT_EQ(why, "");
        auto claims = services::CheckToken(token, kKey, at(kNow));
        // Stops the test before `claims` is dereferenced when the token does not check out.
        ASSERT_TRUE(claims.has_value());
        EXPECT_EQ(claims->id, kUser);
        EXPECT_EQ(claims->exp, kNow + (remember ? 172800 : 7200));
    }
}
