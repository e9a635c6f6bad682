#pragma once
// Answer records shared by every operation: the error record, the complete
// table of error codes, and the small confirmation records.
#include <string>

#include "pkg/platform/json/writer.hpp"

namespace models {

// A refusal. It means refusal exactly when Message is not empty; the answer
// status is StatusCode, always the first three digits of ErrorCode.
struct Exception {
    std::string ErrorCode;
    std::string Message;
    int StatusCode = 0;
    // Seconds after which a refusal for too many requests may be tried
    // again: sent as Retry-After, not in the body. 0: none.
    long RetryAfter = 0;

    bool refused() const { return !Message.empty(); }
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

// Every error code the service answers with.
namespace errors {
inline const Exception UserAlreadyExists{"400101", "User already exists", 400};
inline const Exception ErrorCreatingUser{"400102", "Error creating user", 400};
inline const Exception EmailNotFound{"400103", "Email not found", 400};
inline const Exception IncorrectPassword{"400104", "Incorrect password", 400};
inline const Exception CouldNotDeactivate{"400105", "Could not deactivate user", 400};
inline const Exception UserDeactivated{"400106", "Can't log in. User is deactivated.", 400};
inline const Exception InvalidAmount{"400201", "Invalid amount", 400};
inline const Exception UnknownTransactionType{"400202", "Unknown transaction type", 400};
inline const Exception UnknownSubscriptionType{"400203", "Unknown subscription type", 400};
inline const Exception InvalidToken{"401001", "Invalid token", 401};
inline const Exception InvalidSecretCode{"401101", "Invalid secret code", 401};
inline const Exception UserNotFound{"404101", "User not found", 404};
// A write naming a record that is not the caller's (or does not exist: the
// two are answered alike, so nothing leaks).
inline const Exception UnknownWallet{"404201", "Wallet not found", 404};
inline const Exception UnknownTransaction{"404202", "Transaction not found", 404};
inline const Exception UnknownSubscription{"404203", "Subscription not found", 404};
inline const Exception OccurrenceDateTaken{"409201", "Another occurrence of this subscription has that date", 409};
inline const Exception DatabaseUnavailable{"503001", "Database unavailable", 503};
// Safe retries, the forecast and the CSV import.
inline const Exception InvalidIdempotencyKey{"400301", "Invalid idempotency key", 400};
inline const Exception IdempotencyKeyInProgress{"409301", "A request with this idempotency key is in progress", 409};
inline const Exception IdempotencyKeyReused{"422301", "Idempotency key reused with a different request", 422};
inline const Exception InvalidForecastRange{"400401", "Invalid forecast range", 400};
inline const Exception InvalidImport{"400501", "Invalid import", 400};
inline const Exception WalletNotFound{"404501", "Wallet not found", 404};
// Answers that would keep a pooled connection while their reader takes them.
inline const Exception TooManyRequests{"429001", "Too many requests", 429};
// Throttled logins and registrations (with RetryAfter set).
inline const Exception TooManyLoginAttempts{"429101", "Too many login attempts", 429};
}  // namespace errors

// The three fields of a refusal, into an object the caller has begun (a
// refusal with details of its own adds them after these).
inline void writeRefusalFields(platform::json::Writer& w, const Exception& e) {
    w.key("errorCode");
    w.string(e.ErrorCode);
    w.key("message");
    w.string(e.Message);
    w.key("statusCode");
    w.integer(e.StatusCode);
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
