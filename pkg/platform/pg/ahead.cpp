#include "pkg/platform/pg/internal.hpp"

#include <strings.h>

namespace platform::pg {

namespace detail {

Error discardedError() {
    return {Error::Kind::Discarded, "the request was refused before its database work counted", {}};
}

namespace {

// Whether `text` holds a row-locking clause (FOR UPDATE, FOR NO KEY UPDATE,
// FOR SHARE, FOR KEY SHARE), letter case ignored. Looks closer only where
// an F stands, as statements are read on every request.
bool locksRows(std::string_view text) {
    for (size_t i = 0; i + 8 <= text.size(); ++i) {
        if ((text[i] | 0x20) != 'f' || strncasecmp(text.data() + i, "FOR ", 4) != 0) continue;
        const std::string_view rest = text.substr(i + 4);
        for (std::string_view lock : {"UPDATE", "SHARE", "NO KEY UPDATE", "KEY SHARE"})
            if (rest.size() >= lock.size() && strncasecmp(rest.data(), lock.data(), lock.size()) == 0) return true;
    }
    return false;
}

}  // namespace

bool onlyReads(const Statement& st) {
    std::string_view s = st.sql;
    const size_t start = s.find_first_not_of(" \t\r\n(");
    if (start == std::string_view::npos) return false;
    s.remove_prefix(start);
    if (s.size() < 7 || strncasecmp(s.data(), "SELECT", 6) != 0) return false;
    if (s[6] != ' ' && s[6] != '\n' && s[6] != '\t' && s[6] != '\r' && s[6] != '"' && s[6] != '(') return false;
    return !locksRows(s);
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
