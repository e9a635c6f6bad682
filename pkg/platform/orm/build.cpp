// Statement building.
//
// Conditions, assignments and conflict clauses are rendered when they are
// added: identifiers go into the text quoted, values become parameters and
// leave a '\0' marker in the text (NUL never survives into statement text
// otherwise), numbered $1, $2 ... when a statement is built, because the
// position of a value depends on the statement (SET comes before WHERE).
#include <charconv>
#include <memory>

#include "pkg/platform/orm/internal.hpp"
#include "pkg/platform/text/text.hpp"

namespace platform::orm {

using detail::appendInt;
using detail::appendTextValue;
using detail::error;
using detail::fieldParam;
using detail::isZero;
using detail::valueParam;

namespace {

constexpr char kMarker = '\0';

// Expands a template: ? takes the next argument, ?N the argument at zero-based index N, and \? is
// a plain question mark. Numbered uses do not move the next position. For the one argument 5, "a =
// ? OR b = ?0" leaves two markers and pushes 5 twice. Markers and params must stay equal in number
// and order, since numbering pairs them by position; an Ident adds neither.
void render(std::string& out, std::vector<pg::Param>& params, std::string_view f, std::initializer_list<Arg> args) {
    const Arg* a = args.begin();
    const size_t n = args.size();
    size_t next = 0;
    auto emit = [&](const Arg& arg) {
        if (const auto* id = std::get_if<Ident>(&arg.value())) {
            appendIdent(out, id->name);
            return;
        }
        out.push_back(kMarker);
        params.push_back(valueParam(arg.value()));
    };
    size_t i = 0;
    while (i < f.size()) {
        const char c = f[i];
        // A NUL from the caller's text is dropped, as it would later be numbered like a marker
        // with no parameter behind it.
        if (c == '\0') {
            ++i;
        } else if (c == '\\' && i + 1 < f.size() && f[i + 1] == '?') {
            out.push_back('?');
            i += 2;
        } else if (c != '?') {
            out.push_back(c);
            ++i;
        } else {
            size_t j = i + 1;
            while (j < f.size() && f[j] >= '0' && f[j] <= '9') ++j;
            if (j > i + 1) {
                size_t idx = 0;
                auto r = std::from_chars(f.data() + i + 1, f.data() + j, idx);
                // An index out of range, or too large to parse, stays as written: with one
                // argument, ?1 goes into the text as ?1.
                if (r.ec == std::errc() && idx < n) emit(a[idx]);
                else out.append(f.substr(i, j - i));
                i = j;
            } else {
                if (next < n) emit(a[next++]);
                else out.push_back('?');
                ++i;
            }
        }
    }
}

// One identifier, never split: the result name of a joined column.
void appendQuotedPart(std::string& out, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    out.push_back('"');
    for (std::string_view p : {a, b, c})
        for (char ch : p) {
            // NUL would read as a value marker, and an undoubled quote would end the identifier
            // early.
            if (ch == '\0') continue;
            if (ch == '"') out.push_back('"');
            out.push_back(ch);
        }
    out.push_back('"');
}

// n is the last number used and carries on from one clause to the next: with n at 2, the first
// marker becomes $3. The caller must append the clause's params in the same order.
void appendNumbered(std::string& out, std::string_view text, int& n) {
    for (char c : text) {
        if (c == kMarker) {
            out.push_back('$');
            appendInt(out, ++n);
        } else {
            out.push_back(c);
        }
    }
}

}  // namespace

// The first failure is kept and later ones are dropped, so the report names the call that went
// wrong first.
void QueryBase::fail(pg::Error e) {
    if (!failure_) failure_ = std::move(e);
}

// Each fragment gets its own brackets, so an OR inside it cannot pull in its neighbours. The joins
// between fragments are flat and follow SQL precedence: a, AND b, OR c reads as (a AND b) OR c.
// orJoin has no effect on the first condition.
QueryBase& QueryBase::addCondition(bool orJoin, std::string_view fragment, std::initializer_list<Arg> args) {
    if (!where_.empty()) where_ += orJoin ? " OR " : " AND ";
    where_.push_back('(');
    render(where_, whereParams_, fragment, args);
    where_.push_back(')');
    return *this;
}

// On failure nothing is added to the WHERE text, so the recorded failure is the only sign that the
// key condition is absent.
QueryBase& QueryBase::wherePK() {
    const Column* k = t_->key();
    if (!k) {
        fail(error(pg::Error::Kind::NoPrimaryKey, "orm: " + t_->entity + " has no primary key"));
        return *this;
    }
    if (!one_) {
        fail(error(pg::Error::Kind::Refused, "orm: a key condition needs one record"));
        return *this;
    }
    if (!where_.empty()) where_ += " AND ";
    where_ += t_->keyCondition;
    where_.push_back(kMarker);
    whereParams_.push_back(fieldParam(*k, one_));
    return *this;
}

QueryBase& QueryBase::addSet(std::string_view fragment, std::initializer_list<Arg> args) {
    if (!set_.empty()) set_ += ", ";
    render(set_, setParams_, fragment, args);
    return *this;
}

// Replaces an earlier clause instead of adding to it. Text and params are cleared together, or old
// values would be paired with the new markers.
QueryBase& QueryBase::addConflict(std::string_view clause, std::initializer_list<Arg> args) {
    conflict_.clear();
    conflictParams_.clear();
    render(conflict_, conflictParams_, clause, args);
    return *this;
}

QueryBase& QueryBase::order(std::string_view term) {
    if (!order_.empty()) order_ += ", ";
    appendOrderTerm(order_, term);
    return *this;
}

// Finds or adds the join for rel below parent, where -1 means the query's own table. Reuse lets
// paths with a common start share one join. Aliases carry the whole path, such as author__country,
// so the same relation under two parents stays distinct.
int QueryBase::joinFor(int parent, const Relation* rel) {
    const std::vector<int>& siblings = parent < 0 ? rootJoins_ : joins_[static_cast<size_t>(parent)].children;
    for (int j : siblings)
        if (joins_[static_cast<size_t>(j)].rel == rel) return j;
    Join j;
    j.rel = rel;
    j.table = &rel->related();
    j.parent = parent;
    j.alias = parent < 0 ? rel->alias : joins_[static_cast<size_t>(parent)].alias + "__" + rel->alias;
    const int idx = static_cast<int>(joins_.size());
    // This can move the joins, and siblings may refer into one of them, so the child is added
    // through a fresh lookup. Joins refer to each other by index for the same reason.
    joins_.push_back(std::move(j));
    if (parent < 0) rootJoins_.push_back(idx);
    else joins_[static_cast<size_t>(parent)].children.push_back(idx);
    return idx;
}

// Walks the path one relation at a time, joining as it goes. Author.Country joins two tables when
// Country is a relation of the first; if it is not, one table is joined and Country is taken as
// its column.
QueryBase& QueryBase::relation(std::string_view path) {
    const std::vector<std::string_view> parts = text::Split(path, ".");
    const Table* cur = t_;
    int last = -1;
    for (std::string_view part : parts) {
        const Relation* r = cur->relation(part);
        if (!r) {
            if (last < 0) {
                std::string m = "orm: " + t_->entity + " has no relation \"";
                appendTextValue(m, part);
                m += '"';
                fail(error(pg::Error::Kind::NotARelation, std::move(m)));
                return *this;
            }
            // The path ends in a column of the last joined relation ("_": none).
            Join& j = joins_[static_cast<size_t>(last)];
            // From here on the join yields only its listed columns instead of all of them. With
            // "_" the list gains nothing, so the table can serve conditions without adding to the
            // result.
            j.someColumns = true;
            const std::string_view col = parts.back();
            if (col != "_") {
                bool seen = false;
                for (const auto& c : j.columns) seen = seen || c == col;
                if (!seen) j.columns.emplace_back(col);
            }
            return *this;
        }
        last = joinFor(last, r);
        cur = joins_[static_cast<size_t>(last)].table;
    }
    return *this;
}

// Goes depth first, because a child's ON clause names its parent's alias, which must already be
// joined. LEFT JOIN keeps rows that have no related record. The lambda receives itself as self in
// order to recurse.
void QueryBase::appendJoins(std::string& out) const {
    auto visit = [&](auto& self, int idx) -> void {
        const Join& j = joins_[static_cast<size_t>(idx)];
        std::string alias;
        appendIdent(alias, j.alias);
        out += " LEFT JOIN ";
        out += j.table->quoted;
        out += " AS ";
        out += alias;
        out += " ON ";
        out += alias;
        out += '.';
        out += j.table->key() ? j.table->key()->quoted : std::string("\"id\"");
        out += " = ";
        if (j.parent < 0) out += t_->quoted;
        else appendIdent(out, joins_[static_cast<size_t>(j.parent)].alias);
        out += '.';
        appendIdent(out, j.rel->foreignKey);
        for (int c : j.children) self(self, c);
    };
    for (int r : rootJoins_) visit(visit, r);
}

void QueryBase::appendWhere(std::string& out, int& n) const {
    if (where_.empty()) return;
    out += " WHERE ";
    appendNumbered(out, where_, n);
}

// Slots are pushed in the order the columns are written, so a slot's position is its result
// column; this relies on selectColumns following the order of columns. Slot index -1 marks the
// query's own table. Only the WHERE text has markers, so whereParams_ are all the parameters.
std::string QueryBase::buildSelect(Plan* plan) const {
    std::string s;
    s.reserve(t_->selectColumns.size() + t_->fromClause.size() + where_.size() + 64 + joins_.size() * 256);
    s += "SELECT ";
    s += t_->selectColumns;
    if (plan) {
        plan->slots.reserve(t_->columns.size() + joins_.size() * 8);
        for (const Column& c : t_->columns) plan->slots.push_back({-1, &c});
    }
    auto addColumn = [&](int idx, const Join& j, std::string_view name, const Column* col) {
        s += ", ";
        appendQuotedPart(s, j.alias);
        s += '.';
        appendQuotedPart(s, name);
        s += " AS ";
        appendQuotedPart(s, j.alias, "__", name);
        if (plan) plan->slots.push_back({idx, col});
    };
    auto visit = [&](auto& self, int idx) -> void {
        const Join& j = joins_[static_cast<size_t>(idx)];
        if (j.someColumns) {
            for (const auto& name : j.columns) addColumn(idx, j, name, j.table->column(name));
        } else {
            for (const Column& c : j.table->columns) addColumn(idx, j, c.name, &c);
        }
        for (int c : j.children) self(self, c);
    };
    for (int r : rootJoins_) visit(visit, r);
    s += t_->fromClause;
    appendJoins(s);
    int n = 0;
    appendWhere(s, n);
    if (!order_.empty()) {
        s += " ORDER BY ";
        s += order_;
    }
    // Zero means no limit, so LIMIT 0 cannot be asked for.
    if (limit_ != 0) {
        s += " LIMIT ";
        appendInt(s, limit_);
    }
    if (offset_ != 0) {
        s += " OFFSET ";
        appendInt(s, offset_);
    }
    // The lock names the main table alone, as PostgreSQL refuses to lock the nullable side of an
    // outer join.
    if (forUpdate_) {
        s += " FOR UPDATE OF ";
        s += t_->quoted;
    }
    return s;
}

pg::Statement QueryBase::selectOf(std::string sql) const {
    // A select that locks its rows must not run before the guard's check
    // has passed; any other only reads.
    if (forUpdate_) return pg::Statement{std::move(sql), whereParams_};
    return pg::Read{std::move(sql), whereParams_};
}

pg::Statement QueryBase::selectStatement() const { return selectOf(buildSelect(nullptr)); }

// The joins stay because conditions may name their aliases. Limit and offset are left out, so the
// count covers all matching rows and not one page.
pg::Statement QueryBase::countStatement() const {
    std::string s = "SELECT count(*)";
    s += t_->fromClause;
    appendJoins(s);
    int n = 0;
    appendWhere(s, n);
    return pg::Read{std::move(s), whereParams_};
}

// Zero fields are left to the table and only the others take a number: with id zero and two fields
// set, the values are DEFAULT, $1, $2 and RETURNING lists id. Conflict markers then go on from $3.
// Without a record the statement's text is empty.
pg::Statement QueryBase::buildInsert(std::vector<const Column*>* returning) const {
    pg::Statement st;
    if (!one_) return st;
    std::string& s = st.sql;
    s.reserve(t_->insertHead.size() + t_->columns.size() * 10 + 32);
    s += t_->insertHead;
    int n = 0;
    std::vector<const Column*> ret;
    for (size_t i = 0; i < t_->columns.size(); ++i) {
        const Column& c = t_->columns[i];
        if (i > 0) s += ", ";
        if (isZero(c, one_)) {
            // The table's default applies and is read back.
            s += "DEFAULT";
            ret.push_back(&c);
        } else {
            s.push_back('$');
            appendInt(s, ++n);
            st.params.push_back(fieldParam(c, one_));
        }
    }
    s.push_back(')');
    if (!conflict_.empty()) {
        s += " ON CONFLICT ";
        appendNumbered(s, conflict_, n);
        st.params.insert(st.params.end(), conflictParams_.begin(), conflictParams_.end());
    }
    if (!ret.empty()) {
        s += " RETURNING ";
        for (size_t i = 0; i < ret.size(); ++i) {
            if (i > 0) s += ", ";
            s += ret[i]->quoted;
        }
    }
    if (returning) *returning = std::move(ret);
    return st;
}

pg::Statement QueryBase::insertStatement() const { return buildInsert(nullptr); }

// Assignments are numbered before conditions, so their params come first: one field and a key give
// SET $1 and WHERE $2. With nothing to assign, the text is not valid SQL and emptySet tells the
// caller so. With no condition the update covers the whole table.
pg::Statement QueryBase::buildUpdate(UpdateKind k, bool* emptySet) const {
    pg::Statement st;
    bool any = false;
    std::string& s = st.sql;
    s = "UPDATE ";
    s += t_->quoted;
    s += " SET ";
    int n = 0;
    if (k == UpdateKind::Set) {
        appendNumbered(s, set_, n);
        st.params = setParams_;
        any = !set_.empty();
    } else if (one_) {
        for (const Column& c : t_->columns) {
            if (c.primaryKey) continue;
            // Zero counts as not given here, so this kind cannot reset a field to zero; the other
            // two can.
            if (k == UpdateKind::NotZero && isZero(c, one_)) continue;
            if (any) s += ", ";
            any = true;
            s += c.quoted;
            s += " = $";
            appendInt(s, ++n);
            st.params.push_back(fieldParam(c, one_));
        }
    }
    appendWhere(s, n);
    st.params.insert(st.params.end(), whereParams_.begin(), whereParams_.end());
    if (emptySet) *emptySet = !any;
    return st;
}

pg::Statement QueryBase::updateStatement() const { return buildUpdate(UpdateKind::All); }
pg::Statement QueryBase::updateNotZeroStatement() const { return buildUpdate(UpdateKind::NotZero); }
pg::Statement QueryBase::updateSetStatement() const { return buildUpdate(UpdateKind::Set); }

// Not const, because the plan built along with the select is kept on the query and replaced by the
// next call. PostgreSQL keeps such a cursor only inside a transaction, and NO SCROLL lets it move
// forward only.
pg::Statement QueryBase::cursorStatement(std::string_view name) {
    auto plan = std::make_shared<Plan>();
    std::string declare = "DECLARE ";
    appendQuotedPart(declare, name);
    declare += " NO SCROLL CURSOR FOR ";
    declare += buildSelect(plan.get());
    cursorPlan_ = std::move(plan);
    return selectOf(std::move(declare));
}

}  // namespace platform::orm
