#include "pkg/platform/pg/pg.hpp"

#include "pkg/platform/pg/internal.hpp"

#include <charconv>
#include <cstring>

namespace platform::pg {

int64_t Result::affected() const {
    if (!r_) return 0;
    const char* s = PQcmdTuples(r_.get());
    int64_t n = 0;
    std::from_chars(s, s + std::strlen(s), n);
    return n;
}

namespace detail {

std::string chomp(const char* s) {
    std::string out = s ? s : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

Error connectionError(std::string message) { return {Error::Kind::Connection, std::move(message), {}}; }
Error refusedError(std::string message) { return {Error::Kind::Refused, std::move(message), {}}; }

Error serverError(const PGresult* r) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    Error e{Error::Kind::Postgres, {}, state ? state : ""};
    if (state && primary) {
        e.message = severity ? severity : "ERROR";
        e.message += " #";
        e.message += state;
        e.message += ' ';
        e.message += primary;
    } else {
        e.message = chomp(PQresultErrorMessage(r));
    }
    return e;
}

// Checked before anything is sent, so a statement is either sent whole or
// not at all. libpq reads text parameters up to their first NUL: a value
// holding one would be stored cut short without any error.
Error validate(const Statement& st) {
    if (st.params.size() > 65535) return refusedError("a statement takes at most 65535 parameters");
    for (const Param& p : st.params)
        if (p.value && p.value->find('\0') != std::string::npos)
            return refusedError("a parameter value contains a NUL character");
    return {};
}

}  // namespace detail

}  // namespace platform::pg
