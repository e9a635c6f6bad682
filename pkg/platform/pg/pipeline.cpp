/*
 * Sends SQL statements in libpq's pipeline mode and files each answer in the outcome slot its
 * statement was given. Each successful send appends an Item, and onResult walks items_ with next_,
 * so items must be queued in exactly the order they go out. Callers queue statements and syncs,
 * then hand the batch to drive, which steps it, waits on the sockets and calls finish. The first
 * failure sets failed_; later sends then do nothing, and finish turns unanswered slots into
 * connection errors.
 */
#include "pkg/platform/pg/internal.hpp"

#include "pkg/platform/pg/failover.hpp"

namespace platform::pg::detail {

// Closed by its own sync, so a DEALLOCATE that fails cannot abort the statements queued after it.
// With no names to drop, not even a sync is sent.
void Batch::deallocations() {
    auto names = c_.takeDeallocations();
    if (names.empty()) return;
    for (const std::string& n : names) control(("DEALLOCATE " + n).c_str(), -1);
    sync();
}

void Batch::control(const char* sql, int slot) {
    if (failed_) return;
    if (!PQsendQueryParams(c_.raw(), sql, 0, nullptr, nullptr, nullptr, nullptr, 0)) return sendFailed();
    items_.push_back(Item{Item::Kind::Command, slot, {}, {}});
}

void Batch::statement(const Statement& st, int slot) {
    if (failed_) return;
    const int n = static_cast<int>(st.params.size());
    std::vector<const char*> values(st.params.size());
    std::vector<Oid> types(st.params.size());
    bool typed = false;
    for (size_t i = 0; i < st.params.size(); ++i) {
        // A missing value becomes a null pointer, which libpq sends as SQL NULL.
        values[i] = st.params[i].value ? st.params[i].value->c_str() : nullptr;
        types[i] = st.params[i].type;
        typed = typed || types[i] != 0;
    }
    // A null array lets the server infer all parameter types; within an array, a zero entry leaves
    // just that parameter to be inferred.
    const Oid* typesPtr = typed ? types.data() : nullptr;
    if (c_.cacheCap() == 0) {
        if (!PQsendQueryParams(c_.raw(), st.sql.c_str(), n, typesPtr, values.data(), nullptr, nullptr, 0))
            return sendFailed();
        items_.push_back(Item{Item::Kind::Command, slot, {}, {}});
        return;
    }
    // Declared parameter types shape the prepared statement, so they
    // are part of its identity. SQL text never holds a NUL.
    std::string key = st.sql;
    if (typed) {
        key += '\0';
        // The comma after each number keeps lists apart: types 1, 23 give "1,23," and 12, 3 give
        // "12,3,", where bare digits would both read "123".
        for (Oid t : types) key += std::to_string(t) + ',';
    }
    std::string name;
    // A name is remembered only once the server confirms the Prepare, so new SQL queued twice
    // before any answer is read gets prepared twice.
    if (const std::string* known = c_.cached(key)) {
        name = *known;
    } else {
        name = c_.newName();
        if (!PQsendPrepare(c_.raw(), name.c_str(), st.sql.c_str(), n, typesPtr)) return sendFailed();
        items_.push_back(Item{Item::Kind::Prepare, -1, key, name});
    }
    // Sent without waiting for the Prepare. Should that fail, the server skips this command and
    // its slot receives the Prepare's error through segmentError_.
    if (!PQsendQueryPrepared(c_.raw(), name.c_str(), n, values.data(), nullptr, nullptr, 0)) return sendFailed();
    items_.push_back(Item{Item::Kind::Command, slot, std::move(key), {}});
}

// Ends a segment: after an error the server skips everything up to the next sync, then carries on
// normally. Statements between two syncs also share one implicit transaction.
void Batch::sync() {
    if (failed_) return;
    if (!PQpipelineSync(c_.raw())) return sendFailed();
    items_.push_back(Item{Item::Kind::Sync, -1, {}, {}});
}

void Batch::step() {
    if (done()) return;
    if (flushing_) {
        int f = PQflush(c_.raw());
        if (f < 0) return fail();
        flushing_ = f == 1;
    }
    // Results are read even while output is still pending. Otherwise client and server could each
    // block on a full buffer, waiting for the other to read.
    while (!done()) {
        if (PQstatus(c_.raw()) != CONNECTION_OK) return fail();
        // PQgetResult would block the thread here; returning lets drive wait on the socket
        // instead.
        if (PQisBusy(c_.raw())) return;
        onResult(PQgetResult(c_.raw()));
    }
}

void Batch::fail(const char* why) {
    if (failed_) return;
    failed_ = true;
    failure_ = why ? why : chomp(PQerrorMessage(c_.raw()));
    if (failure_.empty()) failure_ = "the database connection was lost";
}

void Batch::finish() {
    lost_ = failed_ || PQstatus(c_.raw()) != CONNECTION_OK;
    if (!lost_) return;
    c_.broken = true;
    detail::noteCut();
    if (failure_.empty()) failure_ = chomp(PQerrorMessage(c_.raw()));
    if (failure_.empty()) failure_ = "the database connection was lost";
    for (Outcome& o : outs_) {
        // A result that arrived before the loss is kept. A slot with an error keeps its message
        // but becomes a connection error; an empty slot gets failure_.
        if (o.result && !o.error) continue;
        std::string msg = o.error ? o.error.message : failure_;
        o = Outcome{connectionError(std::move(msg)), {}};
    }
}

void Batch::sendFailed() {
    fail();
    flushing_ = false;
}

// A statement yields its result and then a null, while a sync yields a single result with no null.
// For Prepare, Command, Sync the calls are result, null, result, null, sync, and next_ moves to 1,
// 2 and 3 on the second, fourth and fifth.
void Batch::onResult(PGresult* raw) {
    Item& it = items_[next_];
    PGresultPtr r(raw);
    if (it.kind == Item::Kind::Sync) {
        if (!r || PQresultStatus(r.get()) != PGRES_PIPELINE_SYNC) return fail();
        segmentError_ = {};
        ++next_;
        return;
    }
    if (!r) {
        // The end of one statement's results.
        if (!gotResult_) return fail();
        gotResult_ = false;
        ++next_;
        return;
    }
    gotResult_ = true;
    Outcome* out = it.slot >= 0 ? &outs_[static_cast<size_t>(it.slot)] : nullptr;
    switch (PQresultStatus(r.get())) {
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
            if (it.kind == Item::Kind::Prepare) {
                c_.remember(std::move(it.key), std::move(it.name));
            } else if (out && !out->error) {
                out->result = Result(r.release());
            }
            return;
        case PGRES_FATAL_ERROR: {
            Error e = serverError(r.get());
            if (noWritableServer(e)) {
                // A server that refuses writes or is going away: this
                // session is never given out again.
                c_.broken = true;
                detail::noteCut();
            }
            if (it.kind == Item::Kind::Command && !it.key.empty()) {
                // 26000: the session lost the statement (e.g. DEALLOCATE
                // ALL); 0A000 includes a plan whose result type changed
                // under a schema change. Prepare afresh next time.
                if (e.is(sqlstate::kInvalidSqlStatementName)) c_.forget(it.key, false);
                if (e.is(sqlstate::kFeatureNotSupported)) c_.forget(it.key, true);
            }
            // Copied before the move below, and only for the first error, so statements skipped
            // later in the segment report the root cause.
            if (!segmentError_) segmentError_ = e;
            if (out) *out = Outcome{std::move(e), {}};
            return;
        }
        case PGRES_PIPELINE_ABORTED:
            if (out) {
                Error e = segmentError_;
                if (!e) e = Error{Error::Kind::Postgres, "statement skipped after an earlier failure", {}};
                *out = Outcome{std::move(e), {}};
            }
            return;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
            // The session now waits for COPY data this layer never
            // sends; it cannot be used any more.
            if (out) *out = Outcome{refusedError("COPY is not supported"), {}};
            c_.broken = true;
            return fail();
        default: return fail();
    }
}

// Takes at most two batches, the size of the arrays below, and runs them side by side. Outcomes
// and lost() are to be read only after it returns, since finish runs last.
void drive(std::initializer_list<Batch*> batches, std::optional<Steady::time_point> deadline) {
    for (;;) {
        fiber::FdWait fds[2];
        Batch* owners[2];
        size_t n = 0;
        for (Batch* b : batches) {
            b->step();
            if (b->done()) continue;
            int fd = b->socket();
            if (fd < 0) {
                b->fail();
                continue;
            }
            fds[n] = fiber::FdWait{fd, b->flushing(), false, true, &b->watch()};
            // Finished batches are left out, so owners maps a position in fds back to its batch.
            owners[n++] = b;
        }
        if (n == 0) break;
        // Without a deadline statements run to their end; a dead peer is
        // found by TCP keep-alive.
        if (!fiber::waitFds(fds, n, deadline)) {
            // Only batches still unfinished at the deadline fail; one that is done keeps its
            // results.
            for (size_t i = 0; i < n; ++i) owners[i]->fail("the database did not answer in time");
            break;
        }
        for (size_t i = 0; i < n; ++i)
            if (fds[i].ready) owners[i]->consume();
    }
    for (Batch* b : batches) b->finish();
}

}  // namespace platform::pg::detail
