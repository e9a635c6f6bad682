#pragma once
// Riding out a failover of the database: which failures mean that no
// writable server is reachable, and whether a request whose work was cut by
// one may be run again from its start.
#include <string_view>

#include "pkg/platform/pg/pg.hpp"

namespace platform::pg {

// Whether the error says that no writable server could be had or that the
// one in use went away: the connection was refused, cut or timed out, the
// server is shutting down, starting up or in recovery (57P01-57P03, class
// 08), or it refused a write as read-only (25006). A server out of
// connection slots (53300) and refusals of the request's own values are not.
[[nodiscard]] bool noWritableServer(const Error& e);

// Asked once a request's answer is known and before any byte of it has gone
// out, from the request's coroutine: true when its database work was cut by
// a failure of noWritableServer() while nothing it sent can have been kept
// (no COMMIT or write outside a transaction was in flight or done). The
// request's state in this layer (the guard's check ahead, what it sent) is
// then cleared for a run from its start; the wait for a writable server
// already begun by the request goes on counting, and the run's first
// connection is first asked whether it takes writes (behind a pooler a
// connection opens while no server can be had), waiting while that lasts. False outside a coroutine,
// and each request is meant to be run again at most once.
[[nodiscard]] bool prepareRunAgain();

}  // namespace platform::pg
