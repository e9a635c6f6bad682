/*
 * Reduces a request to a hash and keeps the answer it got as a row of idempotency_keys, found
 * again by user and key. Find looks without holding anything. Claim takes an advisory lock inside
 * a transaction and then looks again, and storing relies on that lock and second look. KeepWith
 * adds the answer to a transaction that was claimed earlier and commits it, while Keep claims,
 * stores and commits in one of its own. Requests share nothing in memory here, only the rows and
 * the lock.
 */
#include "pkg/services/idempotency.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "pkg/platform/compute/compute.hpp"
#include "pkg/platform/log/log.hpp"
#include "pkg/services/locks.hpp"
#include "pkg/services/services.hpp"

namespace services {
namespace {

namespace pg = platform::pg;

// Rows live for 24 hours; every store removes at most 100 of the oldest
// expired ones of any caller (through the index on their creation time), so
// that callers who never come back leave nothing behind while no request
// pays for a backlog. Rows another store is removing are skipped, not
// waited for.
const char* const kFindSql =
    "SELECT \"fingerprint\", \"status\", \"content_type\", \"body\" FROM \"idempotency_keys\" "
    "WHERE \"user_id\" = $1 AND \"key\" = $2 AND \"created_at\" > now() - interval '24 hours'";
const char* const kPurgeSql =
    "DELETE FROM \"idempotency_keys\" WHERE ctid = ANY (ARRAY(SELECT ctid FROM \"idempotency_keys\" "
    "WHERE \"created_at\" <= now() - interval '24 hours' ORDER BY \"created_at\" LIMIT 100 "
    "FOR UPDATE SKIP LOCKED))";
// The last WHERE lets an expired row be overwritten in place but leaves a live one as it is, and
// the statement then succeeds without storing anything. now() is the transaction's start, so the
// read in Claim and this test agree on which rows have expired.
const char* const kStoreSql =
    "INSERT INTO \"idempotency_keys\" (\"user_id\", \"key\", \"fingerprint\", \"status\", \"content_type\", \"body\", "
    "\"created_at\") VALUES ($1, $2, $3, $4, $5, $6, now()) ON CONFLICT (\"user_id\", \"key\") DO UPDATE SET "
    "\"fingerprint\" = EXCLUDED.\"fingerprint\", \"status\" = EXCLUDED.\"status\", "
    "\"content_type\" = EXCLUDED.\"content_type\", \"body\" = EXCLUDED.\"body\", \"created_at\" = now() "
    "WHERE \"idempotency_keys\".\"created_at\" <= now() - interval '24 hours'";

}  // namespace

bool ValidIdempotencyKey(std::string_view key) {
    if (key.empty() || key.size() > 255) return false;
    // Bytes from 0x80 up fail whether char is signed (they are negative, below 0x21) or not (they
    // are above 0x7E). A newline fails too, which keeps the lock's text of user id, newline and
    // key unambiguous.
    for (char c : key)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

namespace {

std::string digestOf(std::string_view method, std::string_view path, std::string_view contentType,
                     std::string_view body, std::string_view rawQuery) {
    // Fed piece by piece: an import's body may be megabytes.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // EVP_MD_CTX_free accepts null, so one branch serves both failures.
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        throw std::bad_alloc();
    }
    // With the lengths, "ab" then "c" is hashed as "2:ab1:c" and "a" then "bc" as "1:a2:bc";
    // without them both would be "abc". Changing this form or the order of the fields makes stored
    // fingerprints stop matching.
    auto feed = [md](std::string_view v) {
        const std::string length = std::to_string(v.size()) + ":";
        EVP_DigestUpdate(md, length.data(), length.size());
        EVP_DigestUpdate(md, v.data(), v.size());
    };
    feed(method);
    feed(path);
    feed(contentType);
    feed(body);
    // Only a query string that is there adds a field, so that the
    // fingerprints of requests without one stay what they were when they
    // were stored.
    if (!rawQuery.empty()) feed(rawQuery);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md, digest, &n);
    EVP_MD_CTX_free(md);
    std::string hex;
    hex.reserve(size_t{n} * 2);
    static const char* const kHex = "0123456789abcdef";
    // High half first: the byte 0xA7 becomes "a7", and the 32 bytes of SHA-256 give 64 characters.
    for (unsigned int i = 0; i < n; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 15]);
    }
    return hex;
}

// Bodies past this are hashed on a compute thread, as their parsing is.
constexpr size_t kHashAside = 64u << 10;

}  // namespace

std::string RequestFingerprint(std::string_view method, std::string_view path, std::string_view contentType,
                               std::string_view body, std::string_view rawQuery) {
    // Only the body's size decides: 65535 bytes are hashed right here, 65536 go to a compute
    // thread. The lambda holds the arguments by reference, so it has to be done before this
    // function returns.
    if (body.size() < kHashAside) return digestOf(method, path, contentType, body, rawQuery);
    return platform::compute::Run([&] { return digestOf(method, path, contentType, body, rawQuery); });
}

namespace {

// The record of `key` stored within the last 24 hours, read through `on`.
pg::Error readRecord(pg::Executor& on, const std::string& userId, const std::string& key,
                     std::optional<KeyRecord>& found) {
    // Emptied first, so that after an error or with no row the caller never sees an earlier
    // record; only the returned error tells the two cases apart.
    found.reset();
    auto out = on.exec(pg::Read{kFindSql, {pg::Param{userId}, pg::Param{key}}});
    if (out.error) return out.error;
    if (out.result.rows() == 0) return {};
    KeyRecord r;
    r.Fingerprint = std::string(out.result.get(0, 0));
    r.Answer.Status = std::atoi(std::string(out.result.get(0, 1)).c_str());
    r.Answer.ContentType = std::string(out.result.get(0, 2));
    r.Answer.Body = std::string(out.result.get(0, 3));
    found = std::move(r);
    return {};
}

// The answer in `tx`, with a bounded purge of the caller's expired rows.
pg::Error storeAnswer(pg::Transaction& tx, const std::string& userId, const std::string& key,
                      const std::string& fingerprint, const StoredAnswer& answer) {
    auto [purge, stored] = tx.execBoth({kPurgeSql, {}}, {kStoreSql,
                                                         {pg::Param{userId}, pg::Param{key}, pg::Param{fingerprint},
                                                          pg::Param{std::to_string(answer.Status)},
                                                          pg::Param{answer.ContentType}, pg::Param{answer.Body}}});
    // Once a statement fails, Postgres refuses the later ones of the transaction, so the purge's
    // error is the one that names the cause.
    if (purge.error) return purge.error;
    return stored.error;
}

}  // namespace

// Takes no lock, so an empty answer may be outdated at once; the work may start only after Claim
// has looked again.
models::Outcome<std::optional<KeyRecord>> IdempotencyService::Find(const std::string& userId,
                                                                   const std::string& key) const {
    std::optional<KeyRecord> found;
    if (DatabaseFailed(readRecord(db_, userId, key, found))) return models::errors::DatabaseUnavailable;
    return found;
}

models::Outcome<std::optional<KeyRecord>> IdempotencyService::Claim(pg::Transaction& tx, const std::string& userId,
                                                                    const std::string& key) const {
    // The lock belongs to the transaction and ends with its commit or rollback, which is why no
    // path here releases it.
    auto lock = tx.exec({locks::kIdempotencyKeySql.c_str(), {pg::Param{userId}, pg::Param{key}}});
    if (lock.error || lock.result.rows() != 1) {
        DatabaseFailed(lock.error);
        return models::errors::DatabaseUnavailable;
    }
    if (lock.result.get(0, 0) != "t") return models::errors::IdempotencyKeyInProgress;
    // Read only once the lock is held: with the order reversed, another request could store its
    // answer and commit between the two steps, and the work would be done twice.
    std::optional<KeyRecord> found;
    if (DatabaseFailed(readRecord(tx, userId, key, found))) return models::errors::DatabaseUnavailable;
    return found;
}

models::Outcome<StoredAnswer> IdempotencyService::KeepWith(pg::Transaction& tx, const std::string& userId,
                                                           const std::string& key, const std::string& fingerprint,
                                                           const StoredAnswer& answer) const {
    // An error here returns before the commit, leaving the caller's transaction open with nothing
    // kept yet.
    if (pg::Error err = storeAnswer(tx, userId, key, fingerprint, answer)) return Unavailable(err);
    if (pg::Error err = tx.commit()) return Unavailable(err);
    return answer;
}

models::Outcome<std::optional<KeyRecord>> IdempotencyService::Keep(const std::string& userId, const std::string& key,
                                                                   const std::string& fingerprint,
                                                                   const StoredAnswer& answer) const {
    auto t = Begin(db_);
    if (!t) return t.refusal();
    auto claimed = Claim(*t.tx, userId, key);
    // A record found by Claim goes back as it is and nothing is stored over it. An empty one
    // passes on and is returned at the end, telling the caller that its own answer was kept.
    if (claimed.refused() || claimed.value()) return claimed;
    if (pg::Error err = storeAnswer(*t.tx, userId, key, fingerprint, answer)) return Unavailable(err);
    if (pg::Error err = t.tx->commit()) return Unavailable(err);
    return claimed;
}

}  // namespace services
