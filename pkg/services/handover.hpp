#pragma once
// A write operation's transaction handed back to its caller instead of
// committed, so that the caller can add to it (the stored answer of a
// request with an idempotency key) and commit both at once. The caller
// makes one per request and passes it to the write as its last argument;
// the services themselves stay as they were built. The operation opens its
// transaction with Begin(db, within) and ends it with Finish as always;
// with `within` set, Finish moves the open transaction here.
#include <functional>
#include <memory>

#include "pkg/models/outcome.hpp"
#include "pkg/platform/pg/pg.hpp"

namespace services {

struct Handover {
    // Runs on the operation's transaction right after it begins; a refusal
    // ends the operation with that refusal before it writes anything.
    std::function<models::Outcome<void>(platform::pg::Transaction&)> onBegin;
    // Set by Finish: the open transaction, and whether the server already
    // refused one of its statements (then it keeps nothing whatever is done).
    std::unique_ptr<platform::pg::Transaction> tx;
    bool keepNothing = false;
};

}  // namespace services
