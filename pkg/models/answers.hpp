#pragma once
// Answer records shared by every operation: the complete table of error
// codes, the refusal, and the small confirmation records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/platform/json/writer.hpp"

namespace models {

// Every refusal the service answers with. Its wire form (the six digits,
// the first three of which are the answer's status, and the message) is
// the row of ErrorRowOf below; the compiler holds the two lists to each
// other, since a code without a row does not build. The codes take no
// values of their own: the table is walked from 0 to the first without a
// row.
enum class Code : std::uint8_t {
    UserAlreadyExists,
    ErrorCreatingUser,
    EmailNotFound,
    IncorrectPassword,
    CouldNotDeactivate,
    UserDeactivated,
    InvalidAmount,
    UnknownTransactionType,
    UnknownSubscriptionType,
    InvalidToken,
    InvalidSecretCode,
    UserNotFound,
    UnknownWallet,
    UnknownTransaction,
    UnknownSubscription,
    OccurrenceDateTaken,
    DatabaseUnavailable,
    InvalidIdempotencyKey,
    IdempotencyKeyInProgress,
    IdempotencyKeyReused,
    InvalidForecastRange,
    InvalidImport,
    WalletNotFound,
    TooManyRequests,
    TooManyLoginAttempts,
};

// The codes under the names the operations refuse with:
// `return models::errors::UnknownWallet;`.
namespace errors {
using enum Code;
}  // namespace errors

struct ErrorRow {
    std::string_view code;  // six digits
    std::string_view message;
};

// The table of error codes. A row's text is what clients match on: it is
// never changed, only added to.
constexpr ErrorRow ErrorRowOf(Code c) {
    switch (c) {
        case Code::UserAlreadyExists: return {"400101", "User already exists"};
        case Code::ErrorCreatingUser: return {"400102", "Error creating user"};
        case Code::EmailNotFound: return {"400103", "Email not found"};
        case Code::IncorrectPassword: return {"400104", "Incorrect password"};
        case Code::CouldNotDeactivate: return {"400105", "Could not deactivate user"};
        case Code::UserDeactivated: return {"400106", "Can't log in. User is deactivated."};
        case Code::InvalidAmount: return {"400201", "Invalid amount"};
        case Code::UnknownTransactionType: return {"400202", "Unknown transaction type"};
        case Code::UnknownSubscriptionType: return {"400203", "Unknown subscription type"};
        case Code::InvalidToken: return {"401001", "Invalid token"};
        case Code::InvalidSecretCode: return {"401101", "Invalid secret code"};
        case Code::UserNotFound: return {"404101", "User not found"};
        // A write naming a record that is not the caller's (or does not
        // exist: the two are answered alike, so nothing leaks).
        case Code::UnknownWallet: return {"404201", "Wallet not found"};
        case Code::UnknownTransaction: return {"404202", "Transaction not found"};
        case Code::UnknownSubscription: return {"404203", "Subscription not found"};
        case Code::OccurrenceDateTaken: return {"409201", "Another occurrence of this subscription has that date"};
        case Code::DatabaseUnavailable: return {"503001", "Database unavailable"};
        // Safe retries, the forecast and the CSV import.
        case Code::InvalidIdempotencyKey: return {"400301", "Invalid idempotency key"};
        case Code::IdempotencyKeyInProgress: return {"409301", "A request with this idempotency key is in progress"};
        case Code::IdempotencyKeyReused: return {"422301", "Idempotency key reused with a different request"};
        case Code::InvalidForecastRange: return {"400401", "Invalid forecast range"};
        case Code::InvalidImport: return {"400501", "Invalid import"};
        case Code::WalletNotFound: return {"404501", "Wallet not found"};
        // Answers that would keep a pooled connection while their reader
        // takes them.
        case Code::TooManyRequests: return {"429001", "Too many requests"};
        // Throttled logins and registrations (with a Retry-After).
        case Code::TooManyLoginAttempts: return {"429101", "Too many login attempts"};
    }
    return {};  // no such code: the table has no row past the last one
}

namespace detail {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Codes are numbered from 0 without gaps; the first value without a row
// is one past the last.
constexpr std::size_t countCodes() {
    std::size_t n = 0;
    while (n < 256 && !ErrorRowOf(static_cast<Code>(n)).code.empty()) ++n;
    return n;
}

// Every row holds six digits and a message, and no two rows share their
// digits: a client tells refusals apart by them.
constexpr bool wellFormedTable() {
    const std::size_t n = countCodes();
    for (std::size_t i = 0; i < n; ++i) {
        const ErrorRow r = ErrorRowOf(static_cast<Code>(i));
        if (r.code.size() != 6 || r.message.empty()) return false;
        for (char c : r.code)
            if (!isDigit(c)) return false;
        if (r.code[0] < '4' || r.code[0] > '5') return false;
        for (std::size_t j = 0; j < i; ++j)
            if (ErrorRowOf(static_cast<Code>(j)).code == r.code) return false;
    }
    return true;
}

}  // namespace detail

inline constexpr std::size_t kCodeCount = detail::countCodes();
static_assert(kCodeCount > 0 && detail::wellFormedTable(), "the error table is malformed");

// A refusal: one code of the table. There is no refusal without a code;
// an operation that succeeds answers its value instead (see Outcome).
class [[nodiscard]] Exception {
public:
    // Implicit, so that an operation refuses with `return errors::X;`.
    constexpr Exception(Code code) : code_(code) {}
    // A refusal for too many requests that may be tried again after
    // `retryAfter` seconds (sent as Retry-After, not in the body).
    constexpr Exception(Code code, long retryAfter) : code_(code), retryAfter_(retryAfter) {}

    constexpr Code code() const { return code_; }
    // The six digits of the answer's "errorCode".
    constexpr std::string_view errorCode() const { return ErrorRowOf(code_).code; }
    constexpr std::string_view message() const { return ErrorRowOf(code_).message; }
    // The answer's status: the first three digits of the code.
    constexpr int status() const {
        const std::string_view d = errorCode();
        return (d[0] - '0') * 100 + (d[1] - '0') * 10 + (d[2] - '0');
    }
    // Seconds after which the request may be tried again; 0: none said.
    constexpr long retryAfter() const { return retryAfter_; }

    // The identity of a refusal is its code.
    friend constexpr bool operator==(const Exception& a, const Exception& b) { return a.code_ == b.code_; }

private:
    Code code_;
    long retryAfter_ = 0;
};

struct MessageResponse {
    std::string Message;
};

struct Token {
    std::string Token;
};

struct CheckToken {
    bool Valid = false;
};

// The caller identity the bearer guard stores under the request key "auth".
struct Auth {
    std::string Id;
};

// The three fields of a refusal, into an object the caller has begun (a
// refusal with details of its own adds them after these).
inline void writeRefusalFields(platform::json::Writer& w, const Exception& e) {
    w.key("errorCode");
    w.string(e.errorCode());
    w.key("message");
    w.string(e.message());
    w.key("statusCode");
    w.integer(e.status());
}

inline void writeJson(platform::json::Writer& w, const Exception& e) {
    w.beginObject();
    writeRefusalFields(w, e);
    w.endObject();
}

inline void writeJson(platform::json::Writer& w, const MessageResponse& m) {
    w.beginObject();
    w.key("message");
    w.string(m.Message);
    w.endObject();
}

inline void writeJson(platform::json::Writer& w, const Token& t) {
    w.beginObject();
    w.key("token");
    w.string(t.Token);
    w.endObject();
}

inline void writeJson(platform::json::Writer& w, const CheckToken& c) {
    w.beginObject();
    w.key("valid");
    w.boolean(c.Valid);
    w.endObject();
}

}  // namespace models
