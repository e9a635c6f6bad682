#include "pkg/services/loginThrottle.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace services {
namespace {

using platform::pg::Param;

// How long an address stays one the account has signed in from.
constexpr long kKnownForSeconds = 90L * 86400;

// Parameters of the attempt statement.
//   $1 email, $2 client address, $3 window (seconds), $4 the pair's limit,
//   $5 the address's, $6 the account's, $7 kKnownForSeconds.
constexpr std::string_view kWindow = "make_interval(secs => $3::float8)";

// The block after a failure that reaches the limit: window/16, doubled for
// each block of the window before it (`lockouts`), at most the window.
std::string delay(const std::string& lockouts) {
    return "make_interval(secs => least($3::float8, $3::float8 / 16 * power(2, least(" + lockouts + ", 20))))";
}

// One counted row, for the key that `keys` selects (scope, account,
// address; no row: nothing is counted): inserted as a first failure, or,
// as it stands, counted once more unless it blocks (a block that `exempt`,
// an SQL truth, lifts does not). RETURNING tells whether it blocked the
// attempt.
std::string counted(const std::string& name, const std::string& keys, const std::string& limit,
                    const std::string& exempt) {
    const std::string W(kWindow);
    const std::string stop = "(coalesce(c.\"blocked_until\" > now(), false) AND NOT " + exempt + ")";
    const std::string fresh = "(c.\"window_start\" + " + W + " <= now())";
    const std::string failures = "(CASE WHEN " + fresh + " THEN 1 ELSE c.\"failures\" + 1 END)";
    const std::string before = "(CASE WHEN " + fresh + " THEN 0 ELSE c.\"lockouts\" END)";
    const std::string lock = "(NOT " + stop + " AND " + failures + " >= " + limit + ")";
    const std::string first = "(1 >= " + limit + ")";
    return name +
           " AS (INSERT INTO \"login_counts\" AS c (\"scope\", \"account\", \"address\", \"failures\", "
           "\"window_start\", \"lockouts\", \"blocked_until\", \"locked_at\", \"expires_at\") "
           "SELECT k.scope, k.account, k.address, 1, now(), CASE WHEN " +
           first + " THEN 1 ELSE 0 END, CASE WHEN " + first + " THEN now() + " + delay("0") + " END, CASE WHEN " +
           first + " THEN now() END, now() + " + W + " FROM (" + keys +
           ") AS k (scope, account, address) "
           "ON CONFLICT (\"scope\", \"account\", \"address\") DO UPDATE SET "
           "\"failures\" = CASE WHEN " +
           stop + " THEN c.\"failures\" ELSE " + failures +
           " END, "
           "\"lockouts\" = CASE WHEN " +
           stop + " THEN c.\"lockouts\" WHEN " + lock + " THEN " + before + " + 1 ELSE " + before +
           " END, "
           "\"blocked_until\" = CASE WHEN " +
           lock + " THEN greatest(c.\"blocked_until\", now() + " + delay(before) +
           ") ELSE c.\"blocked_until\" END, "
           "\"locked_at\" = CASE WHEN " +
           lock +
           " THEN now() ELSE c.\"locked_at\" END, "
           "\"window_start\" = CASE WHEN NOT " +
           stop + " AND " + fresh +
           " THEN now() ELSE c.\"window_start\" END, "
           "\"expires_at\" = CASE WHEN " +
           stop + " THEN c.\"expires_at\" ELSE greatest(now() + " + W +
           ", c.\"succeeded_at\" + make_interval(secs => $7::float8)) END "
           // Blocked by another attempt, not by its own failure. The one that
           // set the block may have begun after this one (which then waited
           // for the row), so its `now()` can be the later: only equality
           // says "this attempt set it".
           "RETURNING coalesce(c.\"blocked_until\" > now(), false) AND c.\"locked_at\" IS DISTINCT FROM now() AND "
           "NOT " +
           exempt + " AS blocks, c.\"blocked_until\" AS until, c.\"succeeded_at\" IS NOT NULL AS known)";
}

// The attempt: the account lookup, the three counts in a fixed order (the
// pair, then the address, then the account: each only when the ones before
// did not block, and always locked in that order, so two attempts never
// wait for each other crosswise), and the removal of a few rows that no
// longer matter (none of this attempt's).
const std::string& attemptSQL() {
    static const std::string sql = [] {
        const std::string pairFree = "NOT EXISTS (SELECT 1 FROM pair WHERE blocks)";
        const std::string known = "coalesce((SELECT known FROM pair), false)";
        return "WITH u AS MATERIALIZED (SELECT \"id\", \"email\", \"is_active\", \"password\" FROM \"users\" "
               "WHERE \"email\" = $1::text LIMIT 2), "
               "who AS (SELECT CASE WHEN count(*) = 1 THEN min(\"id\") END AS id FROM u), " +
               counted("pair", "SELECT 'pair'::text, who.id, $2::text FROM who WHERE who.id IS NOT NULL", "$4::int",
                       "false") +
               ", " +
               counted("address", "SELECT 'address'::text, ''::text, $2::text WHERE " + pairFree, "$5::int", known) +
               ", " +
               counted("account",
                       "SELECT 'account'::text, who.id, ''::text FROM who WHERE who.id IS NOT NULL AND " + pairFree +
                           " AND NOT EXISTS (SELECT 1 FROM address WHERE blocks)",
                       "$6::int", known) +
               ", swept AS (DELETE FROM \"login_counts\" d WHERE d.ctid IN (SELECT x.ctid FROM \"login_counts\" x "
               "WHERE x.\"expires_at\" < now() AND x.\"address\" <> $2::text "
               "AND x.\"account\" IS DISTINCT FROM (SELECT id FROM who) "
               "ORDER BY x.\"expires_at\" LIMIT 4 FOR UPDATE SKIP LOCKED)) "
               "SELECT (SELECT CASE WHEN max(b.until) IS NOT NULL "
               "THEN greatest(1, ceil(extract(epoch FROM max(b.until) - now())))::bigint END "
               "FROM (SELECT until FROM pair WHERE blocks UNION ALL SELECT until FROM address WHERE blocks "
               "UNION ALL SELECT until FROM account WHERE blocks) AS b) AS retry, "
               "(extract(epoch FROM now()) * 1000000)::bigint AS at, "
               "u.\"id\", u.\"email\", u.\"is_active\", u.\"password\" "
               "FROM (SELECT 1) AS one LEFT JOIN u ON true";
    }();
    return sql;
}

// $1 account, $2 address, $3 the attempt's instant, $4 kKnownForSeconds.
// In the attempt's order: the pair, the address, the account.
constexpr std::string_view kSucceededSQL =
    "WITH pair AS (INSERT INTO \"login_counts\" AS c (\"scope\", \"account\", \"address\", \"failures\", "
    "\"window_start\", \"lockouts\", \"succeeded_at\", \"expires_at\") "
    "VALUES ('pair', $1::text, $2::text, 0, now(), 0, now(), now() + make_interval(secs => $4::float8)) "
    "ON CONFLICT (\"scope\", \"account\", \"address\") DO UPDATE SET \"failures\" = 0, \"lockouts\" = 0, "
    "\"blocked_until\" = NULL, \"locked_at\" = NULL, \"succeeded_at\" = now(), "
    "\"expires_at\" = greatest(c.\"expires_at\", now() + make_interval(secs => $4::float8)) RETURNING 1 AS done), "
    "address AS (UPDATE \"login_counts\" AS c SET \"failures\" = greatest(c.\"failures\" - 1, 0), "
    "\"blocked_until\" = CASE WHEN (extract(epoch FROM c.\"locked_at\") * 1000000)::bigint = $3::bigint "
    "THEN NULL ELSE c.\"blocked_until\" END, "
    "\"lockouts\" = CASE WHEN (extract(epoch FROM c.\"locked_at\") * 1000000)::bigint = $3::bigint "
    "THEN greatest(c.\"lockouts\" - 1, 0) ELSE c.\"lockouts\" END "
    "WHERE c.\"scope\" = 'address' AND c.\"account\" = '' AND c.\"address\" = $2::text "
    "AND (extract(epoch FROM c.\"window_start\") * 1000000)::bigint <= $3::bigint "
    "AND (SELECT count(*) FROM pair) > 0 RETURNING 1 AS done), "
    "account AS (UPDATE \"login_counts\" AS c SET \"failures\" = 0, \"lockouts\" = 0, \"blocked_until\" = NULL "
    "WHERE c.\"scope\" = 'account' AND c.\"account\" = $1::text AND c.\"address\" = '' "
    "AND (SELECT count(*) FROM address) >= 0 RETURNING 1 AS done) "
    "SELECT (SELECT count(*) FROM account)";

// $1 address, $2 registrations per hour. Refused ones count too; the hour
// runs from the first.
constexpr std::string_view kRegisterSQL =
    "INSERT INTO \"login_counts\" AS c (\"scope\", \"account\", \"address\", \"failures\", \"window_start\", "
    "\"expires_at\") VALUES ('register', '', $1::text, 1, now(), now() + interval '1 hour') "
    "ON CONFLICT (\"scope\", \"account\", \"address\") DO UPDATE SET "
    "\"failures\" = CASE WHEN c.\"window_start\" + interval '1 hour' <= now() THEN 1 ELSE c.\"failures\" + 1 END, "
    "\"window_start\" = CASE WHEN c.\"window_start\" + interval '1 hour' <= now() THEN now() ELSE c.\"window_start\" "
    "END, "
    "\"expires_at\" = CASE WHEN c.\"window_start\" + interval '1 hour' <= now() THEN now() + interval '1 hour' "
    "ELSE c.\"expires_at\" END "
    "RETURNING CASE WHEN c.\"failures\" > $2::int THEN greatest(1, ceil(extract(epoch FROM c.\"window_start\" + "
    "interval '1 hour' - now())))::bigint END AS retry";

// The address a count is kept for: an IPv6 client is counted by its /64,
// which one subscriber usually holds whole (so rotating through it gains
// nothing); IPv4 and anything else as given.
std::string countedAddress(std::string_view address) {
    if (address.find(':') == std::string_view::npos || address.size() >= INET6_ADDRSTRLEN) return std::string(address);
    char buf[INET6_ADDRSTRLEN];
    std::memcpy(buf, address.data(), address.size());
    buf[address.size()] = '\0';
    in6_addr a{};
    if (::inet_pton(AF_INET6, buf, &a) != 1) return std::string(address);
    std::memset(reinterpret_cast<unsigned char*>(&a) + 8, 0, 8);
    if (::inet_ntop(AF_INET6, &a, buf, sizeof buf) == nullptr) return std::string(address);
    return std::string(buf) + "/64";
}

std::optional<long> number(const platform::pg::Result& r, int row, int col) {
    if (r.isNull(row, col)) return std::nullopt;
    const std::string_view t = r.get(row, col);
    long v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

}  // namespace

LoginThrottle::Attempt LoginThrottle::Begin(std::string email, std::string_view address) const {
    // The query layer drops NULs from what it compares; so does this lookup
    // (a NUL would cut the bound parameter short).
    std::erase(email, '\0');
    Attempt out;
    auto o = db_.exec(
        {attemptSQL(),
         {Param{std::move(email)}, Param{countedAddress(address)}, Param{std::to_string(limits_.window.count())},
          Param{std::to_string(limits_.maxFailures)}, Param{std::to_string(limits_.failuresPerAddress)},
          Param{std::to_string(4 * static_cast<uint64_t>(limits_.maxFailures))},
          Param{std::to_string(kKnownForSeconds)}}});
    if (o.error) {
        out.error = std::move(o.error);
        return out;
    }
    const platform::pg::Result& r = o.result;
    if (r.rows() < 1) {
        out.error = {platform::pg::Error::Kind::NoRows, "the login count answered no row", {}};
        return out;
    }
    out.retryAfter = number(r, 0, 0);
    out.at = std::string(r.get(0, 1));
    if (out.retryAfter) throttled_.fetch_add(1, std::memory_order_relaxed);
    // Two accounts of one email (stored before registrations were
    // serialised) are found as none.
    if (r.rows() == 1 && !r.isNull(0, 2)) {
        models::User u;
        u.Id = std::string(r.get(0, 2));
        u.Email = std::string(r.get(0, 3));
        u.IsActive = !r.isNull(0, 4) && r.get(0, 4) == "t";
        if (!r.isNull(0, 5)) u.Password = std::string(r.get(0, 5));
        out.account = std::move(u);
    }
    return out;
}

platform::pg::Error LoginThrottle::Succeeded(const Attempt& attempt, std::string_view address) const {
    if (!attempt.account) return {};
    return db_
        .exec({std::string(kSucceededSQL),
               {Param{attempt.account->Id}, Param{countedAddress(address)}, Param{attempt.at},
                Param{std::to_string(kKnownForSeconds)}}})
        .error;
}

LoginThrottle::Registration LoginThrottle::Register(std::string_view address) const {
    Registration out;
    if (limits_.registrationsPerHour == 0) return out;
    auto o = db_.exec({std::string(kRegisterSQL),
                       {Param{countedAddress(address)}, Param{std::to_string(limits_.registrationsPerHour)}}});
    if (o.error) {
        out.error = std::move(o.error);
        return out;
    }
    if (o.result.rows() == 1) out.retryAfter = number(o.result, 0, 0);
    if (out.retryAfter) throttled_.fetch_add(1, std::memory_order_relaxed);
    return out;
}

}  // namespace services
