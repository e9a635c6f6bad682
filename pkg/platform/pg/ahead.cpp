#include "pkg/platform/pg/internal.hpp"

namespace platform::pg {

namespace detail {

Error discardedError() {
    return {Error::Kind::Discarded, "the request was refused before its database work counted", {}};
}

AheadState* currentAhead() {
    detail::Attempt* at = detail::currentAttempt(false);
    return at && at->ahead ? static_cast<AheadState*>(at->ahead.get()) : nullptr;
}

AheadState* pendingAhead() {
    AheadState* a = currentAhead();
    return a && a->state == AheadState::State::Pending ? a : nullptr;
}

bool refusedAhead() {
    const AheadState* a = currentAhead();
    return a && a->state == AheadState::State::Refused;
}

void settleOn(AheadState& a, Conn& c) {
    Outcome o;
    if (Error e = validate(a.check)) {
        o = Outcome{std::move(e), {}};
    } else {
        Batch b(c, 1);
        b.deallocations();
        b.statement(a.check, 0);
        b.sync();
        drive({&b});
        o = b.take(0);
    }
    a.settle(std::move(o));
}

void settleAlone(AheadState& a) {
    Outcome o;
    if (Error e = validate(a.check)) {
        o = Outcome{std::move(e), {}};
    } else {
        o = execPooled(*a.pool, a.check);
    }
    a.settle(std::move(o));
}

}  // namespace detail

using namespace detail;

void sendAhead(Pool& pool, Statement check, std::function<bool(Outcome)> decide) {
    detail::Attempt* at = detail::currentAttempt(true);
    if (!at) {
        decide(pool.exec(check));
        return;
    }
    settleAhead();               // one check at a time
    if (refusedAhead()) return;  // the request is refused already, and stays so
    auto a = std::make_shared<AheadState>();
    a->pool = pool.impl_->state;
    a->check = std::move(check);
    a->decide = std::move(decide);
    at->ahead = std::move(a);
}

void settleAhead() {
    if (AheadState* a = pendingAhead()) settleAlone(*a);
}

}  // namespace platform::pg
