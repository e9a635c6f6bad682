#include "pkg/platform/jwt/jwt.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <array>
#include <climits>
#include <cmath>
#include <vector>

#include <rapidjson/document.h>

#include "pkg/platform/json/writer.hpp"

namespace platform::jwt {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url(std::string_view in) {
    std::string out;
    // Rounds up to the unpadded length: 1, 2 and 3 bytes need 2, 3 and 4 characters.
    out.reserve((in.size() * 4 + 2) / 3);
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
    for (; i + 3 <= in.size(); i += 3) {
        const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // One or two leftover bytes are filled up with zero bits and get no padding. "M" (0x4D) splits
    // into 010011 and 010000, which gives "TQ".
    const size_t rest = in.size() - i;
    if (rest == 1) {
        const uint32_t v = byte(i) << 16;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
    } else if (rest == 2) {
        const uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
    }
    return out;
}

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Strict base64url: URL-safe alphabet only, either no padding or exactly the
// padding that completes the last group, and unused low bits zero (so every
// byte string has a single accepted spelling).
std::optional<std::string> unbase64url(std::string_view in) {
    size_t pads = 0;
    while (pads < in.size() && in[in.size() - 1 - pads] == '=') ++pads;
    const std::string_view data = in.substr(0, in.size() - pads);
    const size_t tail = data.size() % 4;
    // A single leftover character carries 6 bits, too few for a byte, so no input encodes to such
    // a length.
    if (tail == 1) return std::nullopt;
    // Two leftover characters need two pads and three need one: "TQ==" and "TQ" pass, "TQ=" does
    // not.
    if (pads != 0 && (pads > 2 || tail == 0 || tail + pads != 4)) return std::nullopt;

    std::string out;
    out.reserve(data.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (const char c : data) {
        const int v = sextet(c);
        if (v < 0) return std::nullopt;
        // At most 6 bits are pending before a character is added, so 12 matter afterwards; the
        // mask drops only bits already written out.
        acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(acc >> bits & 0xFF));
        }
    }
    // "TR" would decode to the same byte as "TQ", but its four unused bits are 0001, so it is
    // refused here.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

using Mac = std::array<unsigned char, EVP_MAX_MD_SIZE>;

// The keyed HMAC state of one thread, kept for the digest and key it was
// last given. The one-shot HMAC() looks the algorithm up in the library's
// shared store and builds its state anew on every call: a dozen
// allocations and a lock every thread takes, on every request that carries
// a token. Keyed once, the state is only reset between messages.
class ThreadMac {
public:
    ThreadMac() = default;
    ThreadMac(const ThreadMac&) = delete;
    ThreadMac& operator=(const ThreadMac&) = delete;
    ~ThreadMac() {
        EVP_MAC_CTX_free(ctx_);
        EVP_MAC_free(mac_);
    }

    // False when the library failed; the state is then keyed afresh next time.
    bool compute(const EVP_MD* md, std::string_view key, std::string_view data, Mac& out, size_t& len) {
        if (!mac_) mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (mac_ && !ctx_) ctx_ = EVP_MAC_CTX_new(mac_);
        if (!ctx_) return false;
        bool ok;
        if (md == md_ && key == key_) {
            // No key given: the state starts over with the one it holds.
            ok = EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1;
        } else {
            md_ = nullptr;
            key_.clear();
            OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
                OSSL_PARAM_construct_end()};
            ok = EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1;
            if (ok) {
                md_ = md;
                key_.assign(key);
            }
        }
        ok = ok && EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
             EVP_MAC_final(ctx_, out.data(), &len, out.size()) == 1;
        if (!ok) {
            md_ = nullptr;
            key_.clear();
        }
        return ok;
    }

private:
    EVP_MAC* mac_ = nullptr;
    EVP_MAC_CTX* ctx_ = nullptr;
    const EVP_MD* md_ = nullptr;
    std::string key_;
};

std::optional<std::string> hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    if (key.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
    Mac mac{};
    size_t len = 0;
    if (!key.empty()) {
        thread_local ThreadMac state;
        if (!state.compute(md, key, data, mac, len)) return std::nullopt;
    } else {
        // An empty key given to the kept state would mean "the same key again".
        unsigned int n = 0;
        if (HMAC(md, key.data(), 0, reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &n) ==
            nullptr)
            return std::nullopt;
        len = n;
    }
    return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

// Iterative parsing keeps a hostile, deeply nested segment from exhausting
// the stack; full precision makes large and fractional claims exact.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;

// A parsed segment whose values and parse stack start out in buffers of
// its own: a token's header and claims are small, so checking one takes no
// allocation for them (a larger segment spills over onto the heap).
class Segment {
public:
    using Pool = rapidjson::MemoryPoolAllocator<>;
    using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Pool, Pool>;

    Segment() = default;
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    // False unless the segment is base64url of a JSON object.
    bool parse(std::string_view segment) {
        const auto bytes = unbase64url(segment);
        if (!bytes) return false;
        doc_.Parse<kParseFlags>(bytes->data(), bytes->size());
        return !doc_.HasParseError() && doc_.IsObject();
    }
    const rapidjson::Value& value() const { return doc_; }

private:
    alignas(8) char values_[2048];
    alignas(8) char stack_[512];
    Pool valuePool_{values_, sizeof values_};
    Pool stackPool_{stack_, sizeof stack_};
    Document doc_{&valuePool_, sizeof stack_ / 2, &stackPool_};
};

// A repeated key counts with its last occurrence, as in a decoded map.
const rapidjson::Value* member(const rapidjson::Value& obj, std::string_view name) {
    const rapidjson::Value* found = nullptr;
    for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) {
        if (std::string_view(it->name.GetString(), it->name.GetStringLength()) == name) found = &it->value;
    }
    return found;
}

// Whole seconds of a numeric claim, its fraction cut off and its range
// clamped to 64 bits; nullopt when the claim is absent, zero or no number,
// which means it is not tested.
std::optional<int64_t> timeClaim(const rapidjson::Value& claims, std::string_view name) {
    const rapidjson::Value* v = member(claims, name);
    if (v == nullptr || !v->IsNumber()) return std::nullopt;
    const double d = v->GetDouble();
    // Zero is tested before the fraction is cut, so a claim of 0.5 still counts, as second 0.
    if (d == 0 || std::isnan(d)) return std::nullopt;
    const double t = std::trunc(d);
    // The bound is 2^63, which a double holds exactly while INT64_MAX is not representable.
    // Casting a double outside the range would be undefined; -2^63 itself fits, hence the strict
    // comparison below.
    if (t >= 9223372036854775808.0) return INT64_MAX;
    if (t < -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(t);
}

// Names match exactly, case included. Anything else, "none" among them, yields nullptr, and
// checkToken then refuses the token.
const EVP_MD* hmacDigest(const rapidjson::Value& header) {
    const rapidjson::Value* alg = member(header, "alg");
    if (alg == nullptr || !alg->IsString()) return nullptr;
    const std::string_view name(alg->GetString(), alg->GetStringLength());
    if (name == "HS256") return EVP_sha256();
    if (name == "HS384") return EVP_sha384();
    if (name == "HS512") return EVP_sha512();
    return nullptr;
}

}  // namespace

std::optional<std::string> createToken(std::string_view userId, bool rememberMe, std::string_view secret,
                                       int64_t nowUnixSeconds) {
    if (secret.empty()) return std::nullopt;
    const int64_t life = rememberMe ? kRememberedLifetime : kLifetime;
    // Keeps the sum written as exp from overflowing.
    if (nowUnixSeconds > INT64_MAX - life) return std::nullopt;

    std::string claims = "{\"authorized\":true,\"exp\":";
    claims += std::to_string(nowUnixSeconds + life);
    claims += ",\"id\":";
    json::appendQuoted(claims, userId);  // the answers' own string form
    claims.push_back('}');

    // The algorithm named here must agree with the digest passed to hmac below, because checkToken
    // chooses its digest from this header.
    std::string token = base64url(R"({"alg":"HS256","typ":"JWT"})");
    token.push_back('.');
    token += base64url(claims);
    // The signature covers the two encoded segments and the dot between them, so it must be
    // computed before the second dot is appended.
    const auto sig = hmac(EVP_sha256(), secret, token);
    if (!sig) return std::nullopt;
    token.push_back('.');
    token += base64url(*sig);
    return token;
}

std::optional<Claims> checkToken(std::string_view token, std::string_view secret, int64_t nowUnixSeconds) {
    if (secret.empty()) return std::nullopt;

    const size_t dot1 = token.find('.');
    if (dot1 == std::string_view::npos) return std::nullopt;
    const size_t dot2 = token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) return std::nullopt;

    Segment headerSegment, claimsSegment;
    if (!headerSegment.parse(token.substr(0, dot1))) return std::nullopt;
    if (!claimsSegment.parse(token.substr(dot1 + 1, dot2 - dot1 - 1))) return std::nullopt;
    const rapidjson::Value* header = &headerSegment.value();
    const rapidjson::Value* claims = &claimsSegment.value();

    const EVP_MD* md = hmacDigest(*header);
    if (md == nullptr) return std::nullopt;

    const auto exp = timeClaim(*claims, "exp");
    if (exp && nowUnixSeconds > *exp) return std::nullopt;
    if (const auto iat = timeClaim(*claims, "iat"); iat && nowUnixSeconds < *iat) return std::nullopt;
    if (const auto nbf = timeClaim(*claims, "nbf"); nbf && nowUnixSeconds < *nbf) return std::nullopt;

    const auto given = unbase64url(token.substr(dot2 + 1));
    if (!given) return std::nullopt;
    const auto expected = hmac(md, secret, token.substr(0, dot2));
    if (!expected || given->size() != expected->size()) return std::nullopt;
    if (CRYPTO_memcmp(given->data(), expected->data(), expected->size()) != 0) return std::nullopt;

    Claims out;
    if (const rapidjson::Value* id = member(*claims, "id"); id != nullptr && id->IsString()) {
        out.id.assign(id->GetString(), id->GetStringLength());
    }
    out.exp = exp;
    return out;
}

// "Bearer abc" gives "abc", with the scheme in any letter case. A second blank anywhere, even
// directly after the first, gives an empty string, and so does "Bearer " with nothing behind it.
std::string extractBearer(std::string_view header) {
    const size_t blank = header.find(' ');
    if (blank == std::string_view::npos) return {};
    const std::string_view scheme = header.substr(0, blank);
    const std::string_view rest = header.substr(blank + 1);
    if (rest.find(' ') != std::string_view::npos) return {};
    constexpr std::string_view want = "bearer";
    if (scheme.size() != want.size()) return {};
    for (size_t i = 0; i < want.size(); ++i) {
        const char c = scheme[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != want[i]) return {};
    }
    return std::string(rest);
}

}  // namespace platform::jwt
