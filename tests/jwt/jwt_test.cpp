/*
 * Checks createToken, checkToken and extractBearer against fixed tokens, a local signer and PyJWT
 * run in python3. The local helpers encode and sign arbitrary header and claims texts, which lets
 * the tables present malformed content under a correct signature, so that a refusal comes from the
 * content. The current time is passed to each create and check call as an offset from one
 * constant, so results do not depend on the wall clock. A refusal shows as an empty optional from
 * the token functions and as an empty string from extractBearer.
 */
#include "pkg/platform/jwt/jwt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "support/python.hpp"

namespace {

using platform::jwt::checkToken;
using platform::jwt::createToken;
using platform::jwt::extractBearer;

// Ends in a two-byte UTF-8 character, so the key has bytes above 0x7F. It is still valid text,
// which lets the PyJWT test pass it as a command-line argument.
constexpr std::string_view kKey = "test-secret-\xC3\xA4";
// Literal expiry values in the expected strings derive from this: 1700007200 is 7200 seconds later
// and 1700172800 is 172800 later. Changing it means regenerating them and the fixed tokens.
constexpr int64_t kNow = 1700000000;

// Deliberately naive encoder, independent of the one under test.
std::string b64url(std::string_view in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string bits;
    // Bits go out most significant first and are filled with zeros to a multiple of six, so each
    // slice of six is an alphabet index. The single byte "a" is 01100001, filled to 011000 010000,
    // which is 24 and 16, or "YQ". No '=' is added.
    for (unsigned char c : in)
        for (int i = 7; i >= 0; --i) bits.push_back(c >> i & 1 ? '1' : '0');
    while (bits.size() % 6) bits.push_back('0');
    std::string out;
    for (size_t i = 0; i < bits.size(); i += 6) out.push_back(a[std::stoi(bits.substr(i, 6), nullptr, 2)]);
    return out;
}

// Returns the raw MAC bytes, not their encoded form. Names other than HS384 and HS512 fall through
// to SHA-256.
std::string sign(std::string_view alg, std::string_view data, std::string_view key = kKey) {
    const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         mac, &len);
    // The length is given explicitly because a MAC may contain zero bytes.
    return std::string(reinterpret_cast<char*>(mac), len);
}

// A token of the given header and claims texts, signed with `signAlg`
// (empty: no signature at all).
std::string make(std::string_view header, std::string_view claims, std::string_view signAlg = "HS256") {
    // The signature covers the encoded text including the dot, not the JSON itself.
    std::string t = b64url(header) + "." + b64url(claims);
    // With an empty signAlg the second dot stays, so the token still has three segments and the
    // last one is empty.
    return t + "." + (signAlg.empty() ? "" : b64url(sign(signAlg, t)));
}

// Decodes the middle segment without verifying anything, so a test can compare the exact claims
// text. The token must have two dots and an unpadded base64url segment between them.
std::string claimsOf(const std::string& token) {
    const size_t a = token.find('.'), b = token.rfind('.');
    const std::string seg = token.substr(a + 1, b - a - 1);
    static const std::string alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Each character adds six bits, and a byte is taken from the top once eight are held. For
    // "YQ", 24 and 16 make twelve bits: the first eight give "a" and the remaining four zero bits
    // are dropped.
    int acc = 0, bits = 0;
    for (char c : seg) {
        acc = acc << 6 | static_cast<int>(alpha.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(acc >> bits & 0xFF));
        }
    }
    return out;
}

// Comparing the whole token also fixes the member order, the absence of blanks and the missing
// padding, which a decode and compare would not notice.
TEST(CreateToken, ExactBytesMatchAnIndependentEncoder) {
    // Made with PyJWT: encode({"authorized":True,"exp":1700007200,"id":"u-1"}, key, "HS256").
    EXPECT_EQ(createToken("u-1", false, kKey, kNow),
              "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJhdXRob3JpemVkIjp0cnVlLCJleHAiOjE3MDAwMDcyMDAsImlkIjoidS0xIn0."
              "J231L7jgiLuW2rKS3lEYoxxH2HLXCOC14HU4mTWt0Q4");
}

TEST(CreateToken, LifetimeEscapingAndRefusals) {
    // The second argument selects the lifetime: true gives 172800 seconds (48 hours), false gives
    // 7200 (2 hours).
    const auto longLived = createToken("u-1", true, kKey, kNow);
    ASSERT_TRUE(longLived);
    EXPECT_EQ(claimsOf(*longLived), R"({"authorized":true,"exp":1700172800,"id":"u-1"})");
    // The expiry second itself still counts as valid; the next one does not.
    EXPECT_EQ(checkToken(*longLived, kKey, kNow + 172800)->exp, kNow + 172800);
    EXPECT_FALSE(checkToken(*longLived, kKey, kNow + 172801));

    // Mixes characters that need a JSON escape with a final byte that is not valid UTF-8. That
    // byte is replaced by U+FFFD when written, so the id read back ends in EF BF BD and differs
    // from the one passed in.
    const std::string odd = "a\"b\\c<&>\n\x01\xE2\x80\xA8\xFF";
    const auto t = createToken(odd, false, kKey, kNow);
    ASSERT_TRUE(t);
    EXPECT_EQ(claimsOf(*t),
              R"({"authorized":true,"exp":1700007200,"id":"a\"b\\c\u003c\u0026\u003e\n\u0001\u2028\ufffd"})");
    EXPECT_EQ(checkToken(*t, kKey, kNow)->id, "a\"b\\c<&>\n\x01\xE2\x80\xA8\xEF\xBF\xBD");

    // An empty key yields no token. Neither does an expiry that cannot be represented: INT64_MAX -
    // 100 plus 172800 would overflow.
    EXPECT_FALSE(createToken("u-1", false, "", kNow));
    EXPECT_FALSE(createToken("u-1", true, kKey, INT64_MAX - 100));
}

TEST(CheckToken, AcceptsTokensOfAnIndependentEncoder) {
    // PyJWT, claims {"id":"user-<alg>","exp":now+60,"iat":now-60,"nbf":now-60,"sub":"x"}.
    const std::pair<const char*, const char*> vectors[] = {
        {"user-HS256",
         "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpZCI6InVzZXItSFMyNTYiLCJleHAiOjE3MDAwMDAwNjAsImlhdCI6MTY5OTk5OTk0MCwi"
         "bmJmIjoxNjk5OTk5OTQwLCJzdWIiOiJ4In0.8ljsLVE0Qx-V0AtTYBdnJkpbKGx-GLQgrefZXG93IWc"},
        {"user-HS384",
         "eyJhbGciOiJIUzM4NCIsInR5cCI6IkpXVCJ9.eyJpZCI6InVzZXItSFMzODQiLCJleHAiOjE3MDAwMDAwNjAsImlhdCI6MTY5OTk5OTk0MCwi"
         "bmJmIjoxNjk5OTk5OTQwLCJzdWIiOiJ4In0.QhGq_1hZK-2sXZqskLruaAt3i4MygjJ-IFMXTPdCHpGDsV6AOfmZzKyQbPqjsmKw"},
        {"user-HS512",
         "eyJhbGciOiJIUzUxMiIsInR5cCI6IkpXVCJ9.eyJpZCI6InVzZXItSFM1MTIiLCJleHAiOjE3MDAwMDAwNjAsImlhdCI6MTY5OTk5OTk0MCwi"
         "bmJmIjoxNjk5OTk5OTQwLCJzdWIiOiJ4In0.UV95GXsvGc98rB8yKb0YxbG6N5NNT85rH8fUYo6kpzHJRd9zk9i4tmpVTDEZD-"
         "xpJ1lTyqgXwE"
         "U2f8Awu5Ve-w"},
    };
    // The vectors are valid from 60 seconds before kNow to 60 seconds after it, so a shift of 61
    // lands one second outside either end.
    for (const auto& [id, token] : vectors) {
        SCOPED_TRACE(id);
        const auto c = checkToken(token, kKey, kNow);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->id, id);
        EXPECT_FALSE(checkToken(token, kKey, kNow + 61));  // expired
        EXPECT_FALSE(checkToken(token, kKey, kNow - 61));  // not yet valid
        EXPECT_FALSE(checkToken(token, "other key", kNow));
        EXPECT_FALSE(checkToken(token, "", kNow));
    }
}

TEST(CheckToken, OurTokensVerifyWithPyJWT) {
    const auto t = createToken("8d2a3c1e-5f6b-4c7d-9e8f-0a1b2c3d4e5f", true, kKey, kNow);
    ASSERT_TRUE(t);
    // PyJWT tests expiry against the real clock, which is past this fixed exp, so the script turns
    // that check off and compares exp with now + 172800 itself. Exit code 3 is reserved for a
    // failed import, to tell it apart from a failed assertion.
    const auto r = testpy::run(R"(
import sys
try:
    import jwt
except ImportError:
    sys.exit(3)
tok, key, now = sys.argv[1], sys.argv[2], int(sys.argv[3])
h = jwt.get_unverified_header(tok)
c = jwt.decode(tok, key, algorithms=["HS256"], options={"verify_exp": False})
assert c["exp"] == now + 172800 and c["authorized"] is True, c
print(h["alg"], h["typ"], c["id"], sorted(c))
)",
                               {*t, std::string(kKey), std::to_string(kNow)});
    // Tested before the status, so a machine without the tool skips instead of failing.
    if (testpy::unavailable(r)) GTEST_SKIP() << "python3 with PyJWT not available";
    EXPECT_EQ(r.status, 0);
    // The sorted claim names are part of the output, so an added or missing claim fails here too.
    EXPECT_EQ(r.out, "HS256 JWT 8d2a3c1e-5f6b-4c7d-9e8f-0a1b2c3d4e5f ['authorized', 'exp', 'id']\n");
}

// signAlg is separate from the alg inside the header text, which lets a row claim one algorithm
// and be signed with another, or with none.
struct ContentCase {
    const char* name;
    std::string header;
    std::string claims;
    std::string signAlg;
    bool ok;
    // Compared just for accepted tokens. Rows whose id is missing or not a string expect an empty
    // id, not a refusal.
    std::string id = "u";
};

TEST(CheckToken, HeaderAlgorithmTimeClaimsAndIdTable) {
    const std::string hs = R"({"alg":"HS256","typ":"JWT"})";
    const std::string idU = R"({"id":"u"})";
    // Takes the member as raw JSON text, because rows depend on spellings such as -0.0, 1.7e9 and
    // 1e400 that a numeric parameter would lose.
    auto withClaim = [](const std::string& member) { return R"({"id":"u",)" + member + "}"; };
    const std::string now = std::to_string(kNow);
    // Time claims are cut to whole seconds before comparison: exp at kNow - 1 plus .999 is
    // refused, and nbf at kNow plus .5 passes. An exp of zero is skipped, but 0.5 is not zero
    // before the cut, so it is tested as 0 and refused. Numbers beyond int64 act as far future or
    // far past, so 1e300 passes as exp and fails as iat, while 1e400 does not fit a double and the
    // token is refused.
    const std::vector<ContentCase> cases = {
        {"reordered header", R"({"typ":"JWT","alg":"HS256"})", idU, "HS256", true},
        {"header with alg only and blanks", R"( { "alg" : "HS256" } )", idU, "HS256", true},
        {"HS384", R"({"alg":"HS384"})", idU, "HS384", true},
        {"HS512", R"({"alg":"HS512","typ":"JWT"})", idU, "HS512", true},
        {"repeated alg counts last", R"({"alg":"none","alg":"HS256"})", idU, "HS256", true},
        {"alg none, no signature", R"({"alg":"none"})", idU, "", false},
        {"alg none, HMAC signature", R"({"alg":"none"})", idU, "HS256", false},
        {"alg RS256 over HMAC", R"({"alg":"RS256"})", idU, "HS256", false},
        {"alg PS256", R"({"alg":"PS256"})", idU, "HS256", false},
        {"alg ES256", R"({"alg":"ES256"})", idU, "HS256", false},
        {"alg lower case", R"({"alg":"hs256"})", idU, "HS256", false},
        {"alg HS1", R"({"alg":"HS1"})", idU, "HS256", false},
        {"alg missing", R"({"typ":"JWT"})", idU, "HS256", false},
        {"alg a number", R"({"alg":256})", idU, "HS256", false},
        {"alg null", R"({"alg":null})", idU, "HS256", false},
        {"header says HS384, signed HS256", R"({"alg":"HS384"})", idU, "HS256", false},
        {"header an array", "[]", idU, "HS256", false},
        {"header not JSON", "{", idU, "HS256", false},
        {"header with trailing text", hs + "x", idU, "HS256", false},
        {"claims a string", hs, R"("u")", "HS256", false},
        {"claims null", hs, "null", "HS256", false},
        {"claims a number", hs, "1", "HS256", false},
        {"claims empty", hs, "", "HS256", false},
        {"exp == now", hs, withClaim("\"exp\":" + now), "HS256", true},
        {"exp == now - 1", hs, withClaim("\"exp\":" + std::to_string(kNow - 1)), "HS256", false},
        {"exp fraction cut", hs, withClaim("\"exp\":" + now + ".999"), "HS256", true},
        {"exp fraction cut below now", hs, withClaim("\"exp\":" + std::to_string(kNow - 1) + ".999"), "HS256", false},
        {"exp in exponent form", hs, withClaim("\"exp\":1.7e9"), "HS256", true},
        {"exp zero is not tested", hs, withClaim("\"exp\":0"), "HS256", true},
        {"exp negative zero is not tested", hs, withClaim("\"exp\":-0.0"), "HS256", true},
        {"exp half cut to zero is tested", hs, withClaim("\"exp\":0.5"), "HS256", false},
        {"exp a string is not tested", hs, withClaim("\"exp\":\"1\""), "HS256", true},
        {"exp a bool is not tested", hs, withClaim("\"exp\":true"), "HS256", true},
        {"exp 1e300", hs, withClaim("\"exp\":1e300"), "HS256", true},
        {"exp above int64", hs, withClaim("\"exp\":18446744073709551616"), "HS256", true},
        {"exp -1e300", hs, withClaim("\"exp\":-1e300"), "HS256", false},
        {"exp beyond double", hs, withClaim("\"exp\":1e400"), "HS256", false},
        {"iat == now", hs, withClaim("\"iat\":" + now), "HS256", true},
        {"iat in the future", hs, withClaim("\"iat\":" + std::to_string(kNow + 1)), "HS256", false},
        {"iat 1e300", hs, withClaim("\"iat\":1e300"), "HS256", false},
        {"iat -1e300", hs, withClaim("\"iat\":-1e300"), "HS256", true},
        {"nbf == now", hs, withClaim("\"nbf\":" + now), "HS256", true},
        {"nbf future fraction", hs, withClaim("\"nbf\":" + now + ".5"), "HS256", true},
        {"nbf in the future", hs, withClaim("\"nbf\":" + std::to_string(kNow + 1)), "HS256", false},
        {"nbf -1e300", hs, withClaim("\"nbf\":-1e300"), "HS256", true},
        {"other claims ignored", hs, withClaim(R"("authorized":false,"aud":"x","iss":1,"sub":null)"), "HS256", true},
        {"id a number", hs, R"({"id":42})", "HS256", true, ""},
        {"id null", hs, R"({"id":null})", "HS256", true, ""},
        {"id an object", hs, R"({"id":{"a":"u"}})", "HS256", true, ""},
        {"id missing", hs, "{}", "HS256", true, ""},
        {"id repeated counts last", hs, R"({"id":"x","id":"u"})", "HS256", true},
        {"id with escaped NUL", hs, R"({"id":"a\u0000b"})", "HS256", true, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = checkToken(make(c.header, c.claims, c.signAlg), kKey, kNow);
        // A mismatch ends the whole test, so later rows do not run; the trace names the row.
        ASSERT_EQ(got.has_value(), c.ok);
        if (got) {
            EXPECT_EQ(got->id, c.id);
        }
    }
}

TEST(CheckToken, StructureEncodingAndSignatureTable) {
    // Both JSON texts are 27 bytes, which encode to exactly 36 characters and need no '='. The
    // padded row relies on this: pad leaves the signed text unchanged and only extends the
    // signature from 43 to 44. Texts of another length would alter what was signed.
    const std::string good = make(R"({"alg":"HS256","typ":"JWT"})", R"({"id":"u","exp":1700000100})");
    const size_t d1 = good.find('.'), d2 = good.rfind('.');
    const std::string h = good.substr(0, d1), c = good.substr(d1 + 1, d2 - d1 - 1), s = good.substr(d2 + 1);
    ASSERT_EQ(s.size(), 43u);  // 32 bytes: one unused trailing bit pair
    auto pad = [](std::string seg) {
        while (seg.size() % 4) seg.push_back('=');
        return seg;
    };
    std::string flipped = s;
    // The replacement depends on the current character so that it really differs. All six bits at
    // this position belong to the MAC.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    static const std::string alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string loose = s;
    // 43 characters carry 258 bits for a 256-bit MAC, so the low two bits of the last one are
    // zero. Setting one moves to the next alphabet character, for example '4' (56) to '5' (57),
    // and a lenient decoder would still get the right MAC.
    loose[42] = alpha[alpha.find(s[42]) | 1];
    // These hold 33 and 31 bytes and agree with the real MAC over their common length, so a
    // comparison limited to the shorter input would accept them.
    const std::string longer = b64url(sign("HS256", h + "." + c) + "x");
    const std::string shorter = b64url(sign("HS256", h + "." + c).substr(0, 31));

    const std::vector<std::pair<std::string, bool>> cases = {
        {good, true},
        {pad(h) + "." + pad(c) + "." + pad(s), true},
        {h + "." + c, false},
        {h + "." + c + "." + s + ".", false},
        {h + "." + c + "." + s + "." + s, false},
        {"", false},
        {"..", false},
        {h + ".." + s, false},
        {h + "." + c + ".", false},
        {h + "." + c + "." + flipped, false},
        {h + "." + c + "." + longer, false},
        {h + "." + c + "." + shorter, false},
        {h + "." + c + "." + b64url(sign("HS256", h + "." + c, "other")), false},
        {h + "." + c + "." + b64url(sign("HS512", h + "." + c)), false},
        {h + "." + c + "." + loose, false},  // same bytes, non-zero unused bits
        {h + "." + c + "." + s + "===", false},
        {h + "." + c + "." + s + "==", false},
        {h + "=." + c + "." + s, false},
        {h + "." + c + "." + s + " ", false},
        {h + "." + c + "." + s.substr(0, 20) + "+" + s.substr(21), false},
        {h + "." + c + "." + s.substr(0, 20) + "/" + s.substr(21), false},
        {" " + good, false},
        {h + "\n." + c + "." + s, false},
    };
    // The index is printed as well because one of the tokens is the empty string, which leaves its
    // trace blank.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(checkToken(cases[i].first, kKey, kNow).has_value(), cases[i].second) << "case " << i;
    }
}

// Both tokens carry a correct signature, so the refusal has to come from the JSON. Parsing that
// recursed once per bracket without a limit could overflow the stack and take the test process
// down.
TEST(CheckToken, DeeplyNestedSegmentIsRefusedWithoutExhaustingTheStack) {
    const std::string deep(200000, '[');
    EXPECT_FALSE(checkToken(make(deep, R"({"id":"u"})"), kKey, kNow));
    EXPECT_FALSE(checkToken(make(R"({"alg":"HS256"})", R"({"a":)" + std::string(200000, '[')), kKey, kNow));
}

// The scheme matches in any letter case, but exactly one space must follow it and the rest must be
// non-empty without blanks. Nothing is trimmed, so a leading or trailing space gives an empty
// result.
TEST(ExtractBearer, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"Bearer abc.def.ghi", "abc.def.ghi"},
        {"bearer abc", "abc"},
        {"BEARER abc", "abc"},
        {"bEaReR abc", "abc"},
        {"Bearer  abc", ""},
        {"Bearer\tabc", ""},
        {"Bearer abc ", ""},
        {" Bearer abc", ""},
        {"Bearer a b", ""},
        {"Bearer", ""},
        {"Bearer ", ""},
        {"", ""},
        {"Basic abc", ""},
        {"Bearerx abc", ""},
        {"Token abc", ""},
    };
    // The header is printed in quotes to make stray blanks visible.
    for (const auto& [header, want] : cases) EXPECT_EQ(extractBearer(header), want) << '"' << header << '"';
}

}  // namespace
