#pragma once
// What every service shares: opening the database transaction of an
// operation, and telling "the database cannot be reached" apart from the
// failures the operations swallow.
#include <memory>

#include "pkg/models/answers.hpp"
#include "pkg/platform/pg/pg.hpp"

namespace services {

// A connection could not be had (or broke): the operation answers 503.
inline bool Unavailable(const platform::pg::Error& e) { return e.kind == platform::pg::Error::Kind::Connection; }

// The transaction of one operation. `tx` is null when it could not begin;
// then `error` holds the 503 refusal. Rolls back on every way out unless
// committed.
struct Tx {
    std::unique_ptr<platform::pg::Transaction> tx;
    models::Exception error;
    explicit operator bool() const { return tx != nullptr; }
};

inline Tx Begin(platform::pg::Pool& db) {
    auto [tx, err] = db.begin();
    Tx out;
    if (err || !tx) {
        out.error = models::errors::DatabaseUnavailable;
        return out;
    }
    out.tx = std::move(tx);
    return out;
}

}  // namespace services
