#pragma once
// Safe retries: the answer to a write with an Idempotency-Key, kept per
// caller and key for 24 hours with a fingerprint of the request, so that a
// repeat is answered the stored answer instead of doing the work again.
// The answer of a write that stored something is kept in the write's own
// transaction (see Handover): either both are committed or neither.
#include <optional>
#include <string>
#include <string_view>

#include "pkg/models/answers.hpp"
#include "pkg/platform/pg/pg.hpp"

namespace services {

// 1 to 255 visible ASCII characters (0x21 to 0x7E).
bool ValidIdempotencyKey(std::string_view key);

// SHA-256 (hex) over method, path, content type and body, each preceded by
// its length so that no two requests share a text.
std::string RequestFingerprint(std::string_view method, std::string_view path, std::string_view contentType,
                               std::string_view body);

struct StoredAnswer {
    int Status = 0;
    std::string ContentType;
    std::string Body;
};

struct KeyRecord {
    std::string Fingerprint;
    StoredAnswer Answer;
};

struct IdempotencyService {
    platform::pg::Pool* Db = nullptr;

    // The caller's record of `key` stored within the last 24 hours, if any.
    platform::pg::Error Find(platform::pg::Executor& on, const std::string& userId, const std::string& key,
                             std::optional<KeyRecord>& found) const;

    // Runs first in the transaction that will store the answer: holds the
    // key for that transaction (409301 while another holds it) and reads
    // what a request that finished meanwhile stored (answered with a
    // refusal so that the operation stops; `found` is then set).
    models::Exception Claim(platform::pg::Transaction& tx, const std::string& userId, const std::string& key,
                            std::optional<KeyRecord>& found) const;

    // Stores the answer in `tx` (a row older than 24 hours under the same
    // key is replaced) and removes a bounded batch of expired rows.
    platform::pg::Error Store(platform::pg::Transaction& tx, const std::string& userId, const std::string& key,
                              const std::string& fingerprint, const StoredAnswer& answer) const;
};

}  // namespace services
