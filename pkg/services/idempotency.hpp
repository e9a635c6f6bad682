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
#include "pkg/models/outcome.hpp"
#include "pkg/platform/pg/pg.hpp"

namespace services {

// 1 to 255 visible ASCII characters (0x21 to 0x7E).
bool ValidIdempotencyKey(std::string_view key);

// SHA-256 (hex) over everything a write reads: method, path, content type,
// body and, when there is one, the raw query string (form fields and the
// import's wallet come from it), each preceded by its length so that no
// two requests share a text.
std::string RequestFingerprint(std::string_view method, std::string_view path, std::string_view contentType,
                               std::string_view body, std::string_view rawQuery);

struct [[nodiscard]] StoredAnswer {
    int Status = 0;
    std::string ContentType;
    std::string Body;
};

struct KeyRecord {
    std::string Fingerprint;
    StoredAnswer Answer;
};

class IdempotencyService {
public:
    explicit IdempotencyService(platform::pg::Pool& db) : db_(db) {}

    // The caller's record of `key` stored within the last 24 hours, if any;
    // 503001 when the database fails.
    models::Outcome<std::optional<KeyRecord>> Find(const std::string& userId, const std::string& key) const;

    // Runs first in the transaction that will store the answer: holds the
    // key for that transaction (409301 while another holds it) and answers
    // what a request that finished meanwhile stored, if anything; 503001
    // when the database fails.
    models::Outcome<std::optional<KeyRecord>> Claim(platform::pg::Transaction& tx, const std::string& userId,
                                                    const std::string& key) const;

    // Stores the answer in `tx`, the write's own transaction handed over
    // uncommitted and claimed by Claim, and commits: the write and its
    // answer are kept together or not at all. 503001 when either fails.
    models::Outcome<StoredAnswer> KeepWith(platform::pg::Transaction& tx, const std::string& userId,
                                           const std::string& key, const std::string& fingerprint,
                                           const StoredAnswer& answer) const;

    // Stores the answer of a request that wrote nothing, in a transaction of
    // its own that claims the key as Claim does, and answers what a request
    // that finished meanwhile stored instead, if anything; 409301 while
    // another holds the key, 503001 when the database fails (nothing kept).
    models::Outcome<std::optional<KeyRecord>> Keep(const std::string& userId, const std::string& key,
                                                   const std::string& fingerprint, const StoredAnswer& answer) const;

private:
    platform::pg::Pool& db_;
};

}  // namespace services
