/*
 * Lends database sessions to callers and runs statements on them through Batch. Under mu, open
 * always equals borrowed plus the size of idle, and a session still being opened already counts as
 * open and borrowed. Liveness checks, connecting and closing sessions happen with mu released. A
 * query acquires a session, queues and drives a batch, records what the outcome says about writes
 * and releases the session. An ahead check, when there is one, travels in front of the statements
 * and decides whether their outcomes are handed out. A reaper thread closes sessions idle for too
 * long.
 */
#include "pkg/platform/pg/internal.hpp"

#include "pkg/platform/pg/failover.hpp"

#include <algorithm>

namespace platform::pg {

namespace detail {

namespace {

// After a statement outside a transaction, which commits by itself: a
// write that succeeded, or whose answer was lost, may have been kept, so
// the request must not be run again. A refusal by the server kept nothing.
void noteAutocommit(Conn& c, const Statement& st, const Outcome& o, bool lost) {
    if (st.readOnly()) return;
    // Success of a statement not marked read-only counts as proof that the session takes writes;
    // release passes this on through noteWritable.
    if (!o.error) c.writable = true;
    if (!o.error || lost) detail::noteKept();
}

}  // namespace

// Adds a write probe to acquireAny when the current attempt asks for one. Calls that do not wait,
// or bring their own time limit, skip it. The first success clears a->probe, so later acquisitions
// of the same attempt are not probed again.
Acquired PoolState::acquire(bool wait, std::optional<std::chrono::milliseconds> within) {
    auto got = acquireAny(wait, within);
    detail::Attempt* a = wait && !within ? detail::currentAttempt(false) : nullptr;
    if (!got.conn || !a || !a->probe) return got;
    const auto deadline = Steady::now() + cfg.acquireTimeout;
    auto pause = kFirstFailoverPause;
    for (;;) {
        bool settled = false;
        Error e = probeWritable(*got.conn, settled);
        if (!e) {
            a->probe = false;
            return got;
        }
        // Marked before release, so that the session is closed rather than put back in idle for
        // the next caller.
        got.conn->broken = true;
        release(std::move(got.conn));
        bool ride = false;
        // A settled answer means the server is read-only by its settings and not a standby, so
        // waiting for a promotion would be pointless.
        if (noWritableServer(e) && !settled) {
            std::lock_guard lk(mu);
            ride = rideFailover(a->failoverSince, deadline);
        }
        if (!ride) {
            if (noWritableServer(e)) detail::noteCut();
            return {nullptr, std::move(e)};
        }
        fiber::sleepFor(pause);
        pause = std::min(pause * 2, kMaxFailoverPause);
        got = acquireAny(wait, within);
        if (!got.conn) return got;
    }
}

// Tries an idle session first, then opens a new one below the limit, then queues if allowed to
// wait. With wait false and nothing available it returns neither a connection nor an error, so
// callers must test conn and not the error alone.
Acquired PoolState::acquireAny(bool wait, std::optional<std::chrono::milliseconds> within) {
    const auto budget = within ? *within : cfg.acquireTimeout;
    const auto deadline = Steady::now() + budget;
    // A request keeps one failover wait across its acquisitions and runs.
    std::optional<Steady::time_point> ownSince;
    std::optional<Steady::time_point>* since = &ownSince;
    if (!within)
        if (detail::Attempt* a = detail::currentAttempt(true)) since = &a->failoverSince;
    auto pause = kFirstFailoverPause;
    std::unique_lock lk(mu);
    for (;;) {
        while (!idle.empty()) {
            std::unique_ptr<Conn> c = takeIdle();
            // Counted as borrowed before the lock is dropped, so the totals stay right while
            // stillAlive runs unlocked.
            ++borrowed;
            lk.unlock();
            if (stillAlive(*c)) return {std::move(c), Error{}};
            lk.lock();
            noteWritable(*c);
            --borrowed;
            --open;
            lk.unlock();
            // The dead session is destroyed without the lock, as closing it may touch the network.
            // The loop then looks at idle again, since it may have changed meanwhile.
            c.reset();
            lk.lock();
        }
        auto now = Steady::now();
        if (open < limit(now)) {
            // The place is reserved before unlocking. With a limit of 10 and 9 open, this caller
            // raises open to 10 and the next one has to wait, instead of both connecting.
            ++open;
            ++borrowed;
            lk.unlock();
            auto [c, err] = openConn(cfg, within ? std::optional(deadline) : std::nullopt);
            if (c) {
                if (c->writable) {
                    lk.lock();
                    noteWritable(*c);
                    lk.unlock();
                }
                return {std::move(c), Error{}};
            }
            lk.lock();
            --open;
            --borrowed;
            // "sorry, too many clients already" and its relatives (role or
            // database connection limit, reserved slots).
            if (err.is(sqlstate::kTooManyConnections)) {
                refused(Steady::now());
                // Others hold connections the server did give: wait for
                // one of them rather than fail.
                if (wait && open > 0) continue;
            } else if (wait && !within && noWritableServer(err) && rideFailover(*since, deadline)) {
                // A failover may be under way: try again shortly rather
                // than fail, while the wait lasts.
                const auto left = std::min(**since + cfg.failoverWait, deadline) - Steady::now();
                lk.unlock();
                // The reserved place was given back above, so another waiter may use it during
                // this pause.
                freed.notifyOne();
                fiber::sleepFor(std::min<Steady::duration>(pause, left));
                pause = std::min(pause * 2, kMaxFailoverPause);
                lk.lock();
                continue;
            }
            lk.unlock();
            freed.notifyOne();
            if (wait && noWritableServer(err)) detail::noteCut();
            return {nullptr, std::move(err)};
        }
        if (open == 0) {
            // Held back with nothing open: answer at once instead of
            // queueing every request behind a server without slots.
            return {nullptr, connectionError("the database has no free connection slot (too many clients); "
                                             "the next attempt follows in at most " +
                                             std::to_string(backoff.count()) + " ms")};
        }
        if (!wait) return {nullptr, Error{}};
        ++waiting;
        // Wake when the hold ends too: the limit may have been lifted.
        const auto until = ceiling < configured() ? std::min(deadline, holdUntil) : deadline;
        while (idle.empty() && open >= limit(Steady::now()) && Steady::now() < until) freed.waitUntil(lk, until);
        --waiting;
        // Time alone is no failure: a session or place that came free right at the deadline is
        // still taken by the next round. The same loop covers a wake caused by the end of the
        // hold.
        if (Steady::now() >= deadline && idle.empty() && open >= limit(Steady::now()))
            return {nullptr, connectionError("no database connection became free within " +
                                             std::to_string(budget.count()) + " ms")};
    }
}

// Needs mu held and idle not empty. Prefers the most recently returned session that last waited on
// the current event loop, and otherwise takes the newest of all, which leaves the oldest to
// expire.
std::unique_ptr<Conn> PoolState::takeIdle() {
    auto at = std::prev(idle.end());
    if (const auto* loop = fiber::context()) {
        for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
            if ((*it)->watch().lastWaitedOn(loop)) {
                // A reverse iterator's base is one past its element, hence the step back.
                at = std::prev(it.base());
                break;
            }
        }
    }
    std::unique_ptr<Conn> c = std::move(*at);
    idle.erase(at);
    return c;
}

void PoolState::release(std::unique_ptr<Conn> c) {
    // Null is accepted, so execBoth can release its second connection without checking that it got
    // one.
    if (!c) return;
    const bool keep = c->reusable();
    std::unique_lock lk(mu);
    noteWritable(*c);
    --borrowed;
    if (keep && !closing) {
        c->lastUsed = Steady::now();
        // Appending keeps idle ordered from oldest to newest return, which takeIdle relies on.
        idle.push_back(std::move(c));
    } else {
        --open;
    }
    lk.unlock();
    // Either branch helps one waiter: a session to reuse, or room to open another.
    freed.notifyOne();
    c.reset();  // a discarded session is closed outside the lock
}

void PoolState::reapLoop() {
    // At least one millisecond, since a zero interval would make the loop spin.
    const auto every = std::max<std::chrono::milliseconds>(cfg.idleCheckEvery, std::chrono::milliseconds(1));
    std::unique_lock lk(mu);
    while (!wake.wait_for(lk, every, [&] { return closing; })) {
        const auto cutoff = Steady::now() - cfg.idleTimeout;
        std::vector<std::unique_ptr<Conn>> expired;
        // The stable partition keeps the survivors in order of last use. With a timeout of 60 s, a
        // session unused for 59 s stays and one unused for 61 s moves to the tail to be closed.
        auto keep = std::stable_partition(idle.begin(), idle.end(),
                                          [&](const std::unique_ptr<Conn>& c) { return c->lastUsed > cutoff; });
        std::move(keep, idle.end(), std::back_inserter(expired));
        idle.erase(keep, idle.end());
        if (expired.empty()) continue;
        // Lowered under the lock, before the sessions are really closed. All waiters are woken
        // because several places may have come free at once.
        open -= expired.size();
        lk.unlock();
        freed.notifyAll();
        expired.clear();
        lk.lock();
    }
}

// Returns an empty error if the session takes writes. When the query itself fails, settled keeps
// the caller's value.
Error probeWritable(Conn& c, bool& settled) {
    Batch b(c, 1);
    b.deallocations();
    b.statement(Statement{"SELECT current_setting('transaction_read_only'), pg_is_in_recovery()", {}}, 0);
    b.sync();
    drive({&b});
    Outcome o = b.take(0);
    if (o.error) return o.error;
    if (o.result.rows() != 1 || o.result.get(0, 0) != "off") {
        // Read-only "on" with recovery "f" sets settled: a primary configured that way. With
        // recovery "t" it stays false, since a standby may yet be promoted.
        settled = o.result.rows() == 1 && o.result.get(0, 1) == "f";
        // Carries the SQLSTATE a refused write would have, so callers can treat both alike.
        return {Error::Kind::Postgres, "the database takes no writes (it is read-only or in recovery)",
                std::string(sqlstate::kReadOnlySqlTransaction)};
    }
    c.writable = true;
    return {};
}

// Slot 0 holds the statement and slot 1 the optional check, which is sent first. Without a
// connection, both receive the same error.
Outcome execPooled(PoolState& s, const Statement& st, const Statement* check, Outcome* checked) {
    auto [c, err] = s.acquire(true);
    if (!c) {
        if (checked) *checked = Outcome{err, {}};
        return {std::move(err), {}};
    }
    Batch b(*c, 2);
    b.deallocations();
    if (check) {
        b.statement(*check, 1);
        // This sync gives the check its own segment, so its failure does not skip the statement.
        b.sync();
    }
    b.statement(st, 0);
    b.sync();
    drive({&b});
    if (checked) *checked = b.take(1);
    Outcome o = b.take(0);
    // Must come before release, which reads c->writable and gives the session away.
    noteAutocommit(*c, st, o, b.lost());
    s.release(std::move(c));
    return o;
}

}  // namespace detail

using namespace detail;

// ---- Pool ----

Pool::Pool(Config cfg) : impl_(std::make_unique<Impl>()) {
    impl_->state = std::make_shared<PoolState>(std::move(cfg));
    // The thread holds a plain pointer to the state, which stays valid because the destructor
    // joins it before impl_ goes.
    impl_->reaper = std::thread([s = impl_->state.get()] { s->reapLoop(); });
}

Pool::~Pool() {
    PoolState& s = *impl_->state;
    // Declared outside the locked block, so the idle sessions are closed after mu is released and
    // the reaper has ended.
    std::vector<std::unique_ptr<Conn>> idle;
    {
        std::lock_guard lk(s.mu);
        // Set under mu, so the reaper cannot miss it between testing its condition and going to
        // sleep.
        s.closing = true;
        idle.swap(s.idle);
        s.open -= idle.size();
    }
    s.wake.notify_all();
    s.freed.notifyAll();
    impl_->reaper.join();
}

const Config& Pool::config() const { return impl_->state->cfg; }

size_t Pool::openConnections() const {
    std::lock_guard lk(impl_->state->mu);
    return impl_->state->open;
}

Outcome Pool::exec(const Statement& st) {
    if (Error e = validate(st)) return {std::move(e), {}};
    PoolState& s = *impl_->state;
    AheadState* ahead = aheadFor(&s, [&] { return st.readOnly(); });
    if (refusedAhead()) return {discardedError(), {}};
    if (!ahead) return execPooled(s, st);
    Outcome checked;
    // The check and the statement share one round trip, so the statement may already have run when
    // the check is judged. Its outcome is handed out only if settle ends in Passed.
    Outcome o = execPooled(s, st, &ahead->check, &checked);
    ahead->settle(std::move(checked));
    if (ahead->state != AheadState::State::Passed) return {discardedError(), {}};
    return o;
}

Both Pool::execBoth(const Statement& a, const Statement& b) {
    Error ea = validate(a), eb = validate(b);
    // One invalid statement does not stop the other, which then runs alone through exec.
    if (ea || eb) {
        Outcome oa = ea ? Outcome{std::move(ea), {}} : exec(a);
        Outcome ob = eb ? Outcome{std::move(eb), {}} : exec(b);
        return {std::move(oa), std::move(ob)};
    }
    PoolState& s = *impl_->state;
    AheadState* ahead = aheadFor(&s, [&] { return a.readOnly() && b.readOnly(); });
    if (refusedAhead()) return {Outcome{discardedError(), {}}, Outcome{discardedError(), {}}};
    auto [c1, err] = s.acquire(true);
    if (!c1) {
        // The check is settled here too, so that it does not stay open when no connection could be
        // had.
        if (ahead) ahead->settle(Outcome{err, {}});
        return {Outcome{err, {}}, Outcome{err, {}}};
    }
    // A second connection only if one is free or can be opened: waiting for
    // it while holding the first could starve the pool when every holder
    // does the same.
    auto [c2, err2] = s.acquire(false);
    Both outs;
    Outcome checked;
    if (c2) {
        // The check uses slot 1 of b1, next to the first statement in slot 0; the second statement
        // has slot 0 of b2.
        Batch b1(*c1, 2), b2(*c2, 1);
        b1.deallocations();
        if (ahead) {
            b1.statement(ahead->check, 1);
            b1.sync();
        }
        b1.statement(a, 0);
        b1.sync();
        b2.deallocations();
        b2.statement(b, 0);
        b2.sync();
        // Driving both together lets the server work on the two statements at the same time.
        drive({&b1, &b2});
        outs = {b1.take(0), b2.take(0)};
        noteAutocommit(*c1, a, outs.a, b1.lost());
        noteAutocommit(*c2, b, outs.b, b2.lost());
        if (ahead) checked = b1.take(1);
    } else {
        // Both on one connection, still one round trip; the sync between
        // them keeps a failure of the first from skipping the second.
        Batch bb(*c1, 3);
        bb.deallocations();
        if (ahead) {
            bb.statement(ahead->check, 2);
            bb.sync();
        }
        bb.statement(a, 0);
        bb.sync();
        bb.statement(b, 1);
        bb.sync();
        drive({&bb});
        outs = {bb.take(0), bb.take(1)};
        noteAutocommit(*c1, a, outs.a, bb.lost());
        noteAutocommit(*c1, b, outs.b, bb.lost());
        if (ahead) checked = bb.take(2);
    }
    s.release(std::move(c1));
    s.release(std::move(c2));
    if (ahead) {
        ahead->settle(std::move(checked));
        if (ahead->state != AheadState::State::Passed)
            return {Outcome{discardedError(), {}}, Outcome{discardedError(), {}}};
    }
    return outs;
}

Error Pool::check(std::chrono::milliseconds within) {
    // Taken before acquiring, so one limit covers both steps: with 500 ms allowed and 300 ms spent
    // on getting a connection, the query has 200 ms left.
    const auto deadline = Steady::now() + within;
    PoolState& s = *impl_->state;
    auto [c, err] = s.acquire(true, within);
    if (!c) return err ? err : connectionError("no database connection became free in time");
    Batch b(*c, 1);
    b.deallocations();
    // A standby, or a server set read-only, answers reads but no write.
    b.statement(Statement{"SELECT current_setting('transaction_read_only')", {}}, 0);
    b.sync();
    drive({&b}, deadline);
    Outcome o = b.take(0);
    const bool answered = !o.error && o.result.rows() == 1;
    const bool writes = answered && o.result.get(0, 0) == "off";
    if (answered && !writes) c->broken = true;  // never given out again
    if (writes) c->writable = true;
    // Released before the outcome is judged, so every return below has already given the
    // connection back.
    s.release(std::move(c));
    if (o.error) return o.error;
    if (!answered) return connectionError("the database answered the readiness check wrongly");
    if (!writes) return connectionError("the database takes no writes (it is read-only or in recovery)");
    return {};
}

PoolStats Pool::stats() const {
    const PoolState& s = *impl_->state;
    // One lock for all four numbers gives a consistent picture, such as 5 open, 3 borrowed and 2
    // idle.
    std::lock_guard lk(impl_->state->mu);
    return PoolStats{s.open, s.borrowed, s.idle.size(), s.waiting};
}

}  // namespace platform::pg
