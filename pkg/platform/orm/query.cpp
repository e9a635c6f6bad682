// Statement building, running and the reading of rows back into records.
//
// Conditions, assignments and conflict clauses are rendered when they are
// added: identifiers go into the text quoted, values become parameters and
// leave a '\0' marker in the text (NUL never survives into statement text
// otherwise), numbered $1, $2 ... when a statement is built, because the
// position of a value depends on the statement (SET comes before WHERE).
#include <charconv>
#include <chrono>
#include <random>
#include <thread>

#include "pkg/platform/fiber/fiber.hpp"
#include "pkg/platform/orm/orm.hpp"
#include "pkg/platform/text/text.hpp"

namespace platform::orm {

// Slot i describes result column i. Rows are matched to fields purely by position, so slots must
// be filled in the same order as the columns are written into the statement.
struct QueryBase::Plan {
    struct Slot {
        int join;           // -1: the target record, else index into joins_
        const Column* col;  // nullptr: a column the entity does not map
    };
    std::vector<Slot> slots;
};

namespace {

// An internal placeholder, not something the server may see: appendNumbered must replace it before
// a statement leaves this layer.
constexpr char kMarker = '\0';

void appendInt(std::string& out, int64_t v) {
    // The longest int64_t text, the minimum value, takes 20 characters, so to_chars cannot run out
    // of room here and its error code is not looked at.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void appendTextValue(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size());
    for (char c : s)
        if (c != '\0') out.push_back(c);
}

// to_chars without a precision gives the shortest text that reads back as the same float,
// independent of locale: 0.1f becomes "0.1", not "0.100000001".
std::string floatText(float f) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    return std::string(buf, r.ptr);
}

// The variant's alternative picks the text form. An empty string stays an empty text value here,
// unlike in fieldParam, where an empty field turns into NULL; a condition on "" therefore compares
// with the empty string.
pg::Param valueParam(const Arg::Value& v) {
    pg::Param p;
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::nullptr_t> || std::is_same_v<X, Ident>) {
                // NULL; identifiers never become parameters.
            } else if constexpr (std::is_same_v<X, std::string_view>) {
                std::string s;
                appendTextValue(s, x);
                p.value = std::move(s);
            } else if constexpr (std::is_same_v<X, bool>) {
                p.value = x ? "true" : "false";
            } else if constexpr (std::is_same_v<X, int64_t>) {
                std::string s;
                appendInt(s, x);
                p.value = std::move(s);
            } else if constexpr (std::is_same_v<X, float>) {
                p.value = floatText(x);
            } else {
                p.value = clock::formatPgUTC(x);
            }
        },
        v);
    return p;
}

// Decides between value and NULL in fieldParam, between value and DEFAULT in an insert, and which
// columns updateNotZero leaves out. A field deliberately set to false or 0 cannot be told from one
// never set.
bool isZero(const Column& c, const void* rec) {
    const void* f = c.read(rec);
    switch (c.type) {
        case Type::Text: return static_cast<const std::string*>(f)->empty();
        case Type::Bool: return !*static_cast<const bool*>(f);
        case Type::Int64: return *static_cast<const int64_t*>(f) == 0;
        case Type::Float32: return *static_cast<const float*>(f) == 0.0f;
        case Type::Time: return static_cast<const clock::Time*>(f)->isZero();
    }
    return false;
}

// The field as a parameter; the zero value as NULL.
pg::Param fieldParam(const Column& c, const void* rec) {
    // Without this test an empty text field would be sent as '' and an unset time as a formatted
    // date; both go out as NULL instead.
    if (isZero(c, rec)) return {};
    const void* f = c.read(rec);
    switch (c.type) {
        case Type::Text: return valueParam(std::string_view(*static_cast<const std::string*>(f)));
        case Type::Bool: return valueParam(*static_cast<const bool*>(f));
        case Type::Int64: return valueParam(*static_cast<const int64_t*>(f));
        case Type::Float32: return valueParam(*static_cast<const float*>(f));
        case Type::Time: return valueParam(*static_cast<const clock::Time*>(f));
    }
    return {};
}

// Copies the fragment character by character, replacing placeholders. It leaves exactly one marker
// in `out` for each parameter it pushes, in the same order; appendNumbered depends on that
// pairing. Text and parameters are appended, so successive fragments build up one clause.
void render(std::string& out, std::vector<pg::Param>& params, std::string_view f, std::initializer_list<Arg> args) {
    const Arg* a = args.begin();
    const size_t n = args.size();
    size_t next = 0;
    // An identifier adds text but no marker and no parameter, so it does not disturb the numbering
    // of the values around it.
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
        // A NUL in the fragment itself is dropped, since it would later be numbered as a value
        // that has no parameter behind it.
        if (c == '\0') {
            ++i;
        } else if (c == '\\' && i + 1 < f.size() && f[i + 1] == '?') {
            out.push_back('?');
            i += 2;
        } else if (c != '?') {
            out.push_back(c);
            ++i;
        } else {
            // Positions count from 0 and do not move `next`. With "a = ?1 AND b = ?0" and the
            // arguments 7, 9 the parameters become 9, 7. Using ?0 twice pushes the value twice,
            // under two numbers.
            size_t j = i + 1;
            while (j < f.size() && f[j] >= '0' && f[j] <= '9') ++j;
            if (j > i + 1) {
                size_t idx = 0;
                auto r = std::from_chars(f.data() + i + 1, f.data() + j, idx);
                // A position that is out of range, or too large for size_t, leaves the placeholder
                // in the text as written.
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
            if (ch == '\0') continue;
            if (ch == '"') out.push_back('"');
            out.push_back(ch);
        }
    out.push_back('"');
}

// `n` is the last number used and is carried from clause to clause. With n = 2 a text holding one
// marker gets $3 and n becomes 3. The caller must append the clause's parameters to the statement
// in the same order as it numbers the clauses.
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

pg::Error error(pg::Error::Kind k, std::string msg) {
    pg::Error e;
    e.kind = k;
    e.message = std::move(msg);
    return e;
}

pg::Error readError(const Column& c, std::string_view text) {
    std::string m = "orm: cannot read column \"" + c.name + "\" from \"";
    // Only the first 64 bytes of the value are quoted, which keeps the message short for long
    // texts.
    appendTextValue(m, text.substr(0, 64));
    m += '"';
    return error(pg::Error::Kind::Postgres, std::move(m));
}

// Parses the server's text form by column type. On a parse failure the field keeps its former
// value, because numbers and times are assigned only after the whole text has been accepted.
pg::Error store(const Column& c, void* owner, bool null, std::string_view text) {
    void* f = c.field(owner);
    switch (c.type) {
        case Type::Text:
            if (null) static_cast<std::string*>(f)->clear();
            else static_cast<std::string*>(f)->assign(text);
            return {};
        case Type::Bool:
            // The server's text format writes booleans as "t" and "f"; other spellings are
            // reported as unreadable.
            if (null || text == "f") *static_cast<bool*>(f) = false;
            else if (text == "t") *static_cast<bool*>(f) = true;
            else return readError(c, text);
            return {};
        case Type::Int64: {
            int64_t v = 0;
            if (!null) {
                auto r = std::from_chars(text.data(), text.data() + text.size(), v);
                // The end pointer is compared too, because from_chars stops at the first foreign
                // character without an error: "12x" would otherwise be read as 12.
                if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return readError(c, text);
            }
            *static_cast<int64_t*>(f) = v;
            return {};
        }
        case Type::Float32: {
            float v = 0;
            if (!null) {
                auto r = std::from_chars(text.data(), text.data() + text.size(), v);
                if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return readError(c, text);
            }
            *static_cast<float*>(f) = v;
            return {};
        }
        case Type::Time: {
            if (null) {
                *static_cast<clock::Time*>(f) = clock::Time{};
                return {};
            }
            auto t = clock::parsePgTimestamptz(text);
            if (!t) return readError(c, text);
            *static_cast<clock::Time*>(f) = *t;
            return {};
        }
    }
    return {};
}

// Tells selectOrInsert which insert failures are worth another select. A constraint violation can
// mean that another session has just inserted the same row, which the next select may then find;
// other failures end the attempts.
bool retryableInsert(const pg::Error& e) {
    if (e.kind == pg::Error::Kind::NoRows) return true;
    if (e.kind != pg::Error::Kind::Postgres) return false;
    namespace st = pg::sqlstate;
    for (auto s :
         {st::kIntegrityViolation, st::kRestrictViolation, st::kNotNullViolation, st::kForeignKeyViolation,
          st::kUniqueViolation, st::kCheckViolation, st::kExclusionViolation, st::kObjectNotInPrerequisiteState})
        if (e.is(s)) return true;
    return false;
}

// Attempt a (3..5) waits at least 250 ms and less than 250 ms + 250 ms * 2^(a-3), at most 5 s.
std::chrono::microseconds backoff(int attempt) {
    const int64_t minUs = 250'000;
    // The shift needs attempt >= 3. Attempt 3 spans 250 ms, attempt 4 500 ms and attempt 5 1000
    // ms, so the longest wait among these stays under 1.25 s and the 5 s cap only matters for
    // higher attempts.
    const int64_t spanUs = 250'000LL << (attempt - 3);
    std::random_device rd;
    std::uniform_int_distribution<int64_t> d(0, spanUs - 1);
    return std::chrono::microseconds(std::min<int64_t>(minUs + d(rd), 5'000'000));
}

}  // namespace

// ---------------------------------------------------------------- building

void QueryBase::fail(pg::Error e) {
    // The building methods return the query for chaining and cannot report an error, so it is kept
    // until an operation runs. The first one wins, as later ones may only be its consequences.
    if (!failure_) failure_ = std::move(e);
}

QueryBase& QueryBase::addCondition(bool orJoin, std::string_view fragment, std::initializer_list<Arg> args) {
    // The joiner is written only between conditions, so whereOr as the first condition behaves
    // like where. SQL binds AND tighter than OR: where(a), whereOr(b), where(c) reads as a OR (b
    // AND c).
    if (!where_.empty()) where_ += orJoin ? " OR " : " AND ";
    // The parentheses keep an OR inside one fragment from combining with the neighbouring
    // conditions.
    where_.push_back('(');
    render(where_, whereParams_, fragment, args);
    where_.push_back(')');
    return *this;
}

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
    // The key is read from the record now, so later changes to it do not reach the condition. An
    // empty key becomes NULL, and a comparison with NULL matches no row, so an unsaved record
    // selects or updates nothing.
    whereParams_.push_back(fieldParam(*k, one_));
    return *this;
}

QueryBase& QueryBase::addSet(std::string_view fragment, std::initializer_list<Arg> args) {
    if (!set_.empty()) set_ += ", ";
    render(set_, setParams_, fragment, args);
    return *this;
}

QueryBase& QueryBase::addConflict(std::string_view clause, std::initializer_list<Arg> args) {
    // A second call replaces the clause instead of extending it. The parameters must be cleared
    // along with the text, or the markers and values would no longer pair up.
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

// Returns the index of the join for `rel` under `parent`, adding it on first use. "Wallet.User"
// and "Wallet.name" thus share one join of the wallet table instead of joining it twice.
int QueryBase::joinFor(int parent, const Relation* rel) {
    const std::vector<int>& siblings = parent < 0 ? rootJoins_ : joins_[static_cast<size_t>(parent)].children;
    for (int j : siblings)
        if (joins_[static_cast<size_t>(j)].rel == rel) return j;
    Join j;
    j.rel = rel;
    j.table = &rel->related();
    j.parent = parent;
    // The alias spells out the path, so the same relation reached through two parents gets two
    // names: parent alias wallet and relation alias user give wallet__user.
    j.alias = parent < 0 ? rel->alias : joins_[static_cast<size_t>(parent)].alias + "__" + rel->alias;
    const int idx = static_cast<int>(joins_.size());
    // push_back may move joins_, which leaves `siblings` dangling when it refers to a parent's
    // children. Hence the fresh lookup by index below, and indexes rather than pointers between
    // joins.
    joins_.push_back(std::move(j));
    if (parent < 0) rootJoins_.push_back(idx);
    else joins_[static_cast<size_t>(parent)].children.push_back(idx);
    return idx;
}

// Walks the path from the target table, joining one relation per part. A first part that is not a
// relation is recorded as a failure; after at least one join an unknown part is taken as a column
// name instead.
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
            // This flag is never cleared again: once a column has been named, the join selects
            // only named columns, even if the bare relation is also requested. With "_" alone the
            // table is joined, for use in conditions, but adds no columns.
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

void QueryBase::appendJoins(std::string& out) const {
    // A parent is written before its children because a child's ON condition names the parent's
    // alias. The lambda receives itself as an argument so that it can recurse.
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
        // A related table without a declared key is joined on a column named "id".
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

// Writes the select and, when `plan` is given, records where each result column goes.
// selectStatement passes nullptr, since it only needs the text.
std::string QueryBase::buildSelect(Plan* plan) const {
    std::string s;
    s.reserve(t_->selectColumns.size() + t_->fromClause.size() + where_.size() + 64 + joins_.size() * 256);
    s += "SELECT ";
    s += t_->selectColumns;
    if (plan) {
        plan->slots.reserve(t_->columns.size() + joins_.size() * 8);
        for (const Column& c : t_->columns) plan->slots.push_back({-1, &c});
    }
    // Column text and slot are added together here, which keeps the plan aligned with the
    // statement. `col` is nullptr for a name the entity does not map; the column is still
    // selected, and readInto skips it.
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
    // Numbering starts at $1 in the WHERE clause, as nothing before it carries values;
    // whereParams_ alone is therefore the full parameter list of a select.
    int n = 0;
    appendWhere(s, n);
    if (!order_.empty()) {
        s += " ORDER BY ";
        s += order_;
    }
    // A limit of 0 means no limit, not zero rows; an offset of 0 is likewise left out.
    if (limit_ != 0) {
        s += " LIMIT ";
        appendInt(s, limit_);
    }
    if (offset_ != 0) {
        s += " OFFSET ";
        appendInt(s, offset_);
    }
    // Naming the target table matters once there are joins: PostgreSQL refuses FOR UPDATE on the
    // nullable side of an outer join, which is where the joined tables stand.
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

// Keeps the joins because conditions may refer to joined aliases. Order, limit and offset are left
// out, so the count covers all matching rows rather than one page.
pg::Statement QueryBase::countStatement() const {
    std::string s = "SELECT count(*)";
    s += t_->fromClause;
    appendJoins(s);
    int n = 0;
    appendWhere(s, n);
    return pg::Read{std::move(s), whereParams_};
}

// Builds the VALUES list in column order, matching the column list in insertHead. `returning`
// receives the defaulted columns in the order of the RETURNING clause, which insert needs to read
// them back. Without a record the statement is empty.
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
            // DEFAULT uses no number. Three columns with the second one zero give ($1, DEFAULT,
            // $2), and the first value in a conflict clause then becomes $3.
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

// The target columns of SET are written without the table name, as PostgreSQL requires. `emptySet`
// reports that nothing was assigned; the statement text is then incomplete and runUpdate does not
// send it.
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
            // The key is never assigned from the record, since it identifies the row being
            // updated.
            if (c.primaryKey) continue;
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
    // Condition values follow the assigned ones, as in the text: two assigned values take $1 and
    // $2, and the first condition value takes $3.
    st.params.insert(st.params.end(), whereParams_.begin(), whereParams_.end());
    if (emptySet) *emptySet = !any;
    return st;
}

pg::Statement QueryBase::updateStatement() const { return buildUpdate(UpdateKind::All); }
pg::Statement QueryBase::updateNotZeroStatement() const { return buildUpdate(UpdateKind::NotZero); }
pg::Statement QueryBase::updateSetStatement() const { return buildUpdate(UpdateKind::Set); }

// ---------------------------------------------------------------- running

pg::Error QueryBase::readInto(const pg::Result& r, const Plan& plan) {
    const int rows = r.rows();
    if (one_ && rows == 0) return error(pg::Error::Kind::NoRows, "orm: no rows in result set");
    if (rows == 0) return {};
    // Slots are looked up by column position, so a differing column count would put values into
    // the wrong fields or read past the plan.
    if (static_cast<size_t>(r.cols()) != plan.slots.size())
        return error(pg::Error::Kind::Postgres, "orm: the result has an unexpected number of columns");
    if (!one_) t_->reserve(list_, static_cast<size_t>(rows));
    // Holds, for the current row, the relation record of each join, or nullptr while it does not
    // exist. It is reset for each row because the pointers lead into that row's record.
    std::vector<void*> recs(joins_.size());
    for (int row = 0; row < rows; ++row) {
        void* rec = one_ ? one_ : t_->append(list_);
        std::fill(recs.begin(), recs.end(), nullptr);
        // A relation record comes into being with its first non-NULL column,
        // inside its parent (which comes into being with it if need be).
        auto ensure = [&](auto& self, int j) -> void* {
            void*& slot = recs[static_cast<size_t>(j)];
            if (!slot) {
                const Join& jn = joins_[static_cast<size_t>(j)];
                void* parent = jn.parent < 0 ? rec : self(self, jn.parent);
                slot = jn.rel->emplace(parent);
            }
            return slot;
        };
        for (size_t ci = 0; ci < plan.slots.size(); ++ci) {
            const auto& sl = plan.slots[ci];
            if (!sl.col) continue;
            const int col = static_cast<int>(ci);
            const bool null = r.isNull(row, col);
            void* owner = rec;
            if (sl.join >= 0) {
                // A NULL does not create a relation record, so a LEFT JOIN that found no row
                // leaves the relation alone. If an earlier column has already created the record,
                // the NULL is stored as the zero value.
                owner = null ? recs[static_cast<size_t>(sl.join)] : ensure(ensure, sl.join);
                if (!owner) continue;
            }
            if (auto e = store(*sl.col, owner, null, null ? std::string_view() : r.get(row, col))) return e;
        }
    }
    // Checked after the loop, so the record has been overwritten by each row in turn and holds the
    // last one.
    if (one_ && rows > 1) return error(pg::Error::Kind::MultipleRows, "orm: multiple rows in result set");
    return {};
}

pg::Error QueryBase::select() {
    if (failure_) return failure_;
    Plan plan;
    auto out = ex_->exec(selectOf(buildSelect(&plan)));
    if (out.error) return out.error;
    return readInto(out.result, plan);
}

// Expects exactly one non-NULL value. `count` is assigned only on success, so on an error the
// caller keeps what it had.
pg::Error QueryBase::readCount(const pg::Outcome& o, int64_t& count) {
    if (o.error) return o.error;
    if (o.result.rows() != 1 || o.result.cols() != 1 || o.result.isNull(0, 0))
        return error(pg::Error::Kind::Postgres, "orm: the count returned no value");
    const auto v = o.result.get(0, 0);
    int64_t c = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), c);
    if (r.ec != std::errc()) return error(pg::Error::Kind::Postgres, "orm: the count returned no number");
    count = c;
    return {};
}

pg::Error QueryBase::selectAndCount(int64_t& count) {
    count = 0;
    if (failure_) return failure_;
    const pg::Statement cnt = countStatement();
    if (limit_ < 0) return readCount(ex_->exec(cnt), count);
    Plan plan;
    auto [p, c] = ex_->execBoth(selectOf(buildSelect(&plan)), cnt);
    // The two results are evaluated independently: if reading the page fails, `count` can still be
    // filled. When both fail, the page's error is returned.
    pg::Error first = p.error ? p.error : readInto(p.result, plan);
    pg::Error ce = readCount(c, count);
    if (!first) first = std::move(ce);
    return first;
}

// The plan is stored in the query because the rows arrive later, through separate FETCH
// statements. The same query object must therefore receive the batches, and declaring again
// replaces the plan.
pg::Statement QueryBase::cursorStatement(std::string_view name) {
    auto plan = std::make_shared<Plan>();
    std::string declare = "DECLARE ";
    appendQuotedPart(declare, name);
    declare += " NO SCROLL CURSOR FOR ";
    declare += buildSelect(plan.get());
    cursorPlan_ = std::move(plan);
    return selectOf(std::move(declare));
}

pg::Error QueryBase::readFetched(const pg::Outcome& fetched) {
    if (fetched.error) return fetched.error;
    // Batches are appended, so the target must be a list. An empty batch is no error and leaves
    // the list as it is.
    if (!cursorPlan_ || one_) return error(pg::Error::Kind::Refused, "orm: rows fetched without a declared cursor");
    return readInto(fetched.result, *cursorPlan_);
}

pg::Error QueryBase::first() {
    if (failure_) return failure_;
    const Column* k = t_->key();
    if (!k) return error(pg::Error::Kind::NoPrimaryKey, "orm: " + t_->entity + " has no primary key");
    // The key comes after the requested terms and only breaks ties between them. It is qualified
    // because a joined table may have a column of the same name. The added term and the limit of 1
    // stay in the query after the call.
    if (!order_.empty()) order_ += ", ";
    order_ += t_->quoted;
    order_ += '.';
    order_ += k->quoted;
    limit_ = 1;
    return select();
}

pg::Error QueryBase::insert(int64_t* affected) {
    if (affected) *affected = 0;
    if (failure_) return failure_;
    if (!one_) return error(pg::Error::Kind::Refused, "orm: insert needs one record");
    std::vector<const Column*> returning;
    pg::Statement st = buildInsert(&returning);
    auto out = ex_->exec(st);
    if (out.error) return out.error;
    // Set before the read-back, so the caller learns the row count even when a returned value
    // cannot be read.
    if (affected) *affected = out.result.affected();
    // With DO NOTHING a conflicting insert succeeds but returns no row; the zero fields then stay
    // zero and `affected` is 0.
    if (!returning.empty() && out.result.rows() > 0) {
        Plan plan;
        plan.slots.reserve(returning.size());
        for (const Column* c : returning) plan.slots.push_back({-1, c});
        for (size_t ci = 0; ci < plan.slots.size() && static_cast<int>(ci) < out.result.cols(); ++ci) {
            const int col = static_cast<int>(ci);
            const bool null = out.result.isNull(0, col);
            if (auto e = store(*plan.slots[ci].col, one_, null, null ? std::string_view() : out.result.get(0, col)))
                return e;
        }
    }
    return {};
}

// The three refusals are decided locally, before a statement is sent. An update whose condition
// matches no row is not an error: it reports 0 affected rows.
Updated QueryBase::runUpdate(UpdateKind k) {
    if (failure_) return {0, failure_};
    if (k != UpdateKind::Set && !one_) return {0, error(pg::Error::Kind::Refused, "orm: update needs one record")};
    if (where_.empty()) return {0, error(pg::Error::Kind::Refused, "orm: update without a condition")};
    bool emptySet = false;
    pg::Statement st = buildUpdate(k, &emptySet);
    // An empty SET list is a statement the server refuses; not sending it
    // keeps an open transaction usable.
    if (emptySet) return {0, error(pg::Error::Kind::Refused, "orm: update with nothing to set")};
    auto out = ex_->exec(st);
    if (out.error) return {0, out.error};
    return {out.result.affected(), {}};
}

Updated QueryBase::update() { return runUpdate(UpdateKind::All); }
Updated QueryBase::updateNotZero() { return runUpdate(UpdateKind::NotZero); }
Updated QueryBase::updateSet() { return runUpdate(UpdateKind::Set); }

SelectedOrInserted QueryBase::selectOrInsert() {
    if (failure_) return {false, failure_};
    pg::Error lastInsert;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        // The first two attempts run without delay, which covers the common case of an absent row
        // or a single race. The fiber sleep suspends this fiber for the back-off.
        if (attempt >= 3) platform::fiber::sleepFor(backoff(attempt));
        pg::Error e = select();
        if (!e) return {false, {}};
        // Only a missing row leads to the insert; several matching rows or a database error end
        // the operation at once.
        if (e.kind != pg::Error::Kind::NoRows) return {false, e};
        int64_t n = 0;
        pg::Error ie = insert(&n);
        if (!ie) {
            if (n > 0) return {true, {}};
            // The insert hit a conflict that its clause ignored, so another row is in the way; the
            // next select may find it.
            lastInsert = error(pg::Error::Kind::NoRows, "no row inserted");
            continue;
        }
        if (!retryableInsert(ie)) return {false, ie};
        lastInsert = std::move(ie);
    }
    return {false, error(pg::Error::Kind::NoRows,
                         "orm: select found no row after five attempts; last insert: " + lastInsert.message)};
}

}  // namespace platform::orm
