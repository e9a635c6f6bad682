/*
 * Runs a transaction on one pooled connection while saving round trips: BEGIN waits for the first
 * statement and travels in the same pipeline. Statements go through run(), which can also carry a
 * pending check of the request ahead of BEGIN and a COMMIT behind the statement. finish() sends a
 * closing command of its own when one is needed, and end() hands the connection back and closes
 * the phase. What run() learns about a lost connection or a failed COMMIT stays in Impl, for later
 * calls to report.
 */
#include "pkg/platform/pg/internal.hpp"

#include <algorithm>
#include <cstring>

namespace platform::pg {

namespace {

// To the server, a COMMIT in a failed transaction is no error: it answers with the command tag
// ROLLBACK. This turns that answer into an error the caller can see.
Error rolledBackError() {
    return {Error::Kind::Postgres, "ERROR #25P02 the transaction was rolled back because one of its statements failed",
            std::string(sqlstate::kInFailedSqlTransaction)};
}

}  // namespace

using namespace detail;

// ---- Transaction ----

struct Transaction::Impl {
    // Moves forward only: the first pipeline turns Fresh into Open, and end() turns either into
    // Ended. After that conn has been given away.
    enum class Phase : uint8_t { Fresh, Open, Ended };

    std::shared_ptr<PoolState> pool;
    std::unique_ptr<Conn> conn;
    Phase phase = Phase::Fresh;  // Fresh: BEGIN not sent yet
    bool poisoned = false;       // a statement was refused before reaching the server
    bool committed = false;
    bool commitNext = false;  // commitWithNext() was asked for
    bool wrote = false;       // a statement that may write (or lock) was sent
    Error lostWith;           // the connection error that ended it, if one did
    Error commitFailed;       // why a COMMIT sent along with a statement kept nothing

    void end() {
        pool->release(std::move(conn));
        phase = Phase::Ended;
    }

    Error endedError() const {
        if (lostWith) return lostWith;
        return refusedError("the transaction has already ended");
    }

    // After the request's check ahead refused it: nothing more is sent, and
    // the commit keeps nothing.
    void discard() {
        if (phase == Phase::Open) {
            static_cast<void>(finish("ROLLBACK"));
        } else if (phase == Phase::Fresh) {
            end();
        }
        lostWith = discardedError();
    }

    std::vector<Outcome> run(std::initializer_list<const Statement*> sts) {
        std::vector<Outcome> outs(sts.size());
        const bool wantCommit = std::exchange(commitNext, false);
        if (phase != Phase::Ended) {
            // Once BEGIN has gone out, no check can be put ahead of it, so one still pending is
            // settled before the next statement.
            if (phase == Phase::Open)
                if (AheadState* a = pendingAhead()) settleOn(*a, *conn);
            if (refusedAhead()) discard();
        }
        std::vector<const Statement*> send(sts.size(), nullptr);
        size_t i = 0;
        bool any = false;
        for (const Statement* st : sts) {
            if (phase == Phase::Ended) {
                outs[i] = Outcome{endedError(), {}};
            } else if (Error e = validate(*st)) {
                // The server never saw it, so it would not abort the
                // transaction; remember it so commit keeps nothing either.
                poisoned = true;
                outs[i] = Outcome{std::move(e), {}};
            } else {
                send[i] = st;
                any = true;
            }
            ++i;
        }
        if (!any) return outs;
        AheadState* ahead = nullptr;
        if (phase == Phase::Fresh) {
            ahead = pendingAhead();
            // The statements leave before the check's verdict is known, so the check shares their
            // pipeline only when all of them read and it belongs to the same pool. One write among
            // execBoth's two makes the check get settled first. Null entries are refused
            // statements and do not count.
            const bool rides =
                ahead && ahead->pool == pool && !validate(ahead->check) &&
                std::all_of(send.begin(), send.end(), [](const Statement* st) { return !st || st->readOnly(); });
            if (ahead && !rides) {
                // Its answer first, before BEGIN, on this transaction's connection.
                if (ahead->pool == pool) {
                    settleOn(*ahead, *conn);
                } else {
                    settleAlone(*ahead);
                }
                ahead = nullptr;
            }
            if (refusedAhead()) {
                discard();
                for (size_t k = 0; k < send.size(); ++k)
                    if (send[k]) outs[k] = Outcome{discardedError(), {}};
                return outs;
            }
        }
        // With two statements, or with BEGIN already sent, the COMMIT is left to commit().
        const bool withCommit = wantCommit && phase == Phase::Fresh && sts.size() == 1;
        // Two slots behind the statements: for execBoth, 0 and 1 are the statements, 2 the check
        // and 3 the COMMIT.
        const size_t checkSlot = sts.size(), commitSlot = sts.size() + 1;
        Batch b(*conn, sts.size() + 2);
        if (phase == Phase::Fresh) {
            b.deallocations();
            if (ahead) {
                // The check's own sync closes its segment before BEGIN, so its failure does not
                // make the server skip the transaction.
                b.statement(ahead->check, static_cast<int>(checkSlot));
                b.sync();
            }
            // BEGIN has no sync of its own: if it fails, the server skips the first statement
            // rather than running it outside a transaction.
            b.control("BEGIN", -1);
        }
        for (size_t k = 0; k < send.size(); ++k) {
            if (!send[k]) continue;
            // Counts what is sent, not what succeeded, because a lost connection leaves the result
            // unknown.
            wrote = wrote || !send[k]->readOnly();
            b.statement(*send[k], static_cast<int>(k));
            b.sync();
        }
        if (withCommit) {
            // A segment of its own: after a failed statement it answers
            // ROLLBACK rather than being skipped.
            b.control("COMMIT", static_cast<int>(commitSlot));
            b.sync();
        }
        drive({&b});
        phase = Phase::Open;
        for (size_t k = 0; k < send.size(); ++k)
            if (send[k]) outs[k] = b.take(k);
        if (withCommit && b.lost() && wrote) detail::noteKept();  // the COMMIT was in flight
        if (withCommit && !b.lost()) {
            Outcome o = b.take(commitSlot);
            if (o.error) {
                commitFailed = std::move(o.error);
            } else if (o.result.command() == "ROLLBACK") {
                commitFailed = rolledBackError();
            } else {
                committed = true;
                keptWrites();
            }
            end();
        }
        if (b.lost()) {
            // Later statements repeat the first connection error found, or a general one when no
            // statement carries it, as when only the COMMIT was cut off.
            for (const Outcome& o : outs)
                if (o.error.kind == Error::Kind::Connection) {
                    lostWith = o.error;
                    break;
                }
            if (!lostWith) lostWith = connectionError("the database connection was lost");
            end();
        }
        if (ahead) {
            ahead->settle(b.take(checkSlot));
            // The reads were answered along with the verdict, so a refused request must not see
            // them: their outcomes are overwritten.
            if (ahead->state != AheadState::State::Passed) {
                discard();
                for (size_t k = 0; k < send.size(); ++k)
                    if (send[k]) outs[k] = Outcome{discardedError(), {}};
            }
        }
        return outs;
    }

    // After a COMMIT that kept the transaction's work.
    void keptWrites() {
        // Must run before end(), which gives away the connection marked here.
        if (!wrote) return;
        conn->writable = true;
        detail::noteKept();
    }

    // COMMIT or ROLLBACK; the transaction is over either way.
    Outcome finish(const char* sql) {
        const bool committing = std::strcmp(sql, "COMMIT") == 0;
        Batch b(*conn, 1);
        b.control(sql, 0);
        b.sync();
        drive({&b});
        Outcome o = b.take(0);
        if (committing && wrote) {
            // Lost on the way: its outcome is unknown, so it may be kept.
            if (b.lost()) detail::noteKept();
            if (!o.error && o.result.command() != "ROLLBACK") keptWrites();
        }
        end();
        return o;
    }

    Error commit() {
        if (phase != Phase::Ended && refusedAhead()) discard();
        if (phase == Phase::Ended) {
            // A transaction that has ended is answered from what was recorded: success first, then
            // the connection or discard error, then the failed COMMIT.
            if (committed) return {};
            if (lostWith) return lostWith;
            if (commitFailed) return commitFailed;
            return refusedError("the transaction has already been rolled back");
        }
        if (poisoned) {
            Error e = refusedError("the transaction was rolled back: one of its statements was refused");
            if (phase == Phase::Fresh) {
                end();
            } else if (Outcome o = finish("ROLLBACK"); o.error) {
                e = o.error;
            }
            return e;
        }
        if (phase == Phase::Fresh) {
            end();
            committed = true;
            return {};
        }
        Outcome o = finish("COMMIT");
        if (o.error) return o.error;
        if (o.result.command() == "ROLLBACK") return rolledBackError();
        committed = true;
        return {};
    }

    Error rollback() {
        // Makes a repeated rollback, and the destructor's after a commit, do nothing.
        if (phase == Phase::Ended) return {};
        if (phase == Phase::Fresh) {
            end();
            return {};
        }
        return finish("ROLLBACK").error;
    }
};

Transaction::Transaction(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Transaction::~Transaction() {
    if (impl_) static_cast<void>(impl_->rollback());
}

Outcome Transaction::exec(const Statement& st) { return std::move(impl_->run({&st})[0]); }

// Both travel in one pipeline, so b cannot depend on a's result. If a fails on the server, b fails
// too, as the transaction is then aborted; if a is refused before sending, b still runs.
Both Transaction::execBoth(const Statement& a, const Statement& b) {
    auto outs = impl_->run({&a, &b});
    return {std::move(outs[0]), std::move(outs[1])};
}

Error Transaction::commit() { return impl_->commit(); }
void Transaction::commitWithNext() { impl_->commitNext = true; }
Error Transaction::rollback() { return impl_->rollback(); }

Begun Pool::begin() {
    if (refusedAhead()) return {nullptr, discardedError()};
    auto [c, err] = impl_->state->acquire(true);
    if (!c) {
        // The check could not travel either.
        if (AheadState* a = pendingAhead(); a && a->pool == impl_->state) a->settle(Outcome{err, {}});
        return {nullptr, std::move(err)};
    }
    // No BEGIN goes out here: the connection is held from now on, and a transaction ended unused
    // sends the server neither BEGIN nor ROLLBACK.
    auto impl = std::make_unique<Transaction::Impl>();
    impl->pool = impl_->state;
    impl->conn = std::move(c);
    return {std::make_unique<Transaction>(Transaction::Key{}, std::move(impl)), Error{}};
}

}  // namespace platform::pg
