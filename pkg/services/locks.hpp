#pragma once
// Every advisory lock key the services take, in one place, so that no two
// uses pick the same key by accident. The values never change: a process of
// an older build still running beside a newer one (a rolling upgrade) must
// take the very same locks, or both would hold "the" lock at once.
#include <cstdint>

#include "pkg/services/sqlText.hpp"

namespace services::locks {

// The seed of hashtextextended for the locks taken on a text: the text's
// 64-bit hash under this seed is the lock's key. One seed serves both such
// locks, whose texts cannot coincide (one is "import " and a wallet id, the
// other a caller's id, a newline and the caller's idempotency key); a
// constant rather than 0 so that a hash of another text elsewhere does not
// land on the same key.
inline constexpr std::int64_t kTextSeed = 7301190016;

// The one lock every registration takes, so that two registrations of one
// name cannot both pass the existence test (see UsersService::Create). An
// arbitrary 64-bit constant (its bytes spell "reveroer" in ASCII).
inline constexpr std::int64_t kRegistration = 8243124871055238514;

// One import at a time per wallet ($1), so that two of them cannot both
// find an external id new; held until the transaction ends.
inline constexpr auto kImportSql =
    sql::Join("SELECT pg_advisory_xact_lock(hashtextextended('import ' || $1, ", sql::Decimal<kTextSeed>(), "))");

// An idempotency key ($2) of a caller ($1), tried rather than waited for:
// "t" when this transaction now holds it.
inline constexpr auto kIdempotencyKeySql = sql::Join(
    "SELECT pg_try_advisory_xact_lock(hashtextextended($1 || E'\\n' || $2, ", sql::Decimal<kTextSeed>(), "))");

inline constexpr auto kRegistrationSql = sql::Join("SELECT pg_advisory_xact_lock(", sql::Decimal<kRegistration>(), ")");

}  // namespace services::locks
