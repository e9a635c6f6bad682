#pragma once
// The query layer. One mapping per entity (table, columns with their SQL
// type and constraints, relations, JSON keys, all in member order) drives the
// create-table statement, inserts, selects, updates, the reading of rows back
// into records and the JSON form. Services describe a query on a record or a
// list of records and run one named operation; values always travel as bound
// parameters and names always as quoted identifiers.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/json/writer.hpp"
#include "pkg/platform/pg/pg.hpp"

namespace platform::orm {

// ---------------------------------------------------------------- mapping

enum class Type : uint8_t { Text, Bool, Int64, Float32, Time };

struct ColumnOptions {
    bool notNull = false;
    bool primaryKey = false;
    std::string_view defaultValue{};  // SQL text of the column default; empty: none
};
inline constexpr ColumnOptions notNull{true, false, {}};
inline constexpr ColumnOptions primaryKey{true, true, {}};
constexpr ColumnOptions defaultsTo(std::string_view sql) { return {false, false, sql}; }

struct Table;

struct Column {
    std::string name;    // column name, unquoted
    std::string quoted;  // "name"
    std::string jsonKey;
    Type type = Type::Text;
    bool notNull = false;
    bool primaryKey = false;
    std::string defaultValue;
    void* (*field)(void* record) = nullptr;  // the member inside a record of the owning entity
    const void* (*read)(const void* record) = nullptr;
};

struct Relation {
    std::string name;  // the join name, matched with case ("TransactionType")
    std::string jsonKey;
    std::string alias;       // "transaction_type"
    std::string foreignKey;  // column of the owning table holding the related id
    const Table& (*related)() = nullptr;
    const void* (*get)(const void* record) = nullptr;  // nullptr while empty
    void* (*emplace)(void* record) = nullptr;          // fills the relation with a fresh record
};

// An entity's mapping. Built once (Define below) and read-only afterwards,
// so it is shared by all request threads.
struct Table {
    struct Member {
        bool relation;  // index into relations, else into columns
        uint16_t index;
    };
    std::string entity;  // record type name, for error texts
    std::string name;    // table name, unquoted
    std::string quoted;  // "name"
    std::vector<Column> columns;
    std::vector<Relation> relations;
    std::vector<Member> members;  // declaration order: the JSON order
    int primaryKey = -1;          // index into columns, -1: none

    void* (*append)(void* list) = nullptr;  // std::vector<T>: a new element at the end
    void (*reserve)(void* list, size_t more) = nullptr;

    // Statement pieces that never change.
    std::string selectColumns;  // "t"."a", "t"."b", ...
    std::string fromClause;     // FROM "t" AS "t"
    std::string insertHead;     // INSERT INTO "t" ("a", "b") VALUES (
    std::string keyCondition;   // "t"."id" = (value follows)

    const Relation* relation(std::string_view n) const;
    const Column* column(std::string_view n) const;
    const Column* key() const { return primaryKey < 0 ? nullptr : &columns[static_cast<size_t>(primaryKey)]; }
};

namespace detail {
template <class M>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
    using type = F;
};

template <class F>
constexpr Type typeOf() {
    if constexpr (std::is_same_v<F, std::string>) return Type::Text;
    else if constexpr (std::is_same_v<F, bool>) return Type::Bool;
    else if constexpr (std::is_same_v<F, int64_t>) return Type::Int64;
    else if constexpr (std::is_same_v<F, float>) return Type::Float32;
    else {
        static_assert(std::is_same_v<F, clock::Time>, "a mapped column is text, bool, int64_t, float or Time");
        return Type::Time;
    }
}
template <class F>
struct OptionalOf;
template <class R>
struct OptionalOf<std::optional<R>> {
    using type = R;
};

template <class T, auto M>
void* field(void* r) {
    return &(static_cast<T*>(r)->*M);
}
template <class T, auto M>
const void* read(const void* r) {
    return &(static_cast<const T*>(r)->*M);
}
template <class T, auto M>
const void* relGet(const void* r) {
    const auto& o = static_cast<const T*>(r)->*M;
    return o ? &*o : nullptr;
}
template <class T, auto M>
void* relEmplace(void* r) {
    return &(static_cast<T*>(r)->*M).emplace();
}
template <class T>
void* append(void* list) {
    return &static_cast<std::vector<T>*>(list)->emplace_back();
}
template <class T>
void reserve(void* list, size_t more) {
    auto* v = static_cast<std::vector<T>*>(list);
    v->reserve(v->size() + more);
}
void finish(Table& t);
}  // namespace detail

// The mapping of T is found by argument-dependent lookup of
//     const platform::orm::Table& mapping(std::type_identity<T>);
// declared beside the entity.
template <class T>
const Table& tableOf() {
    return mapping(std::type_identity<T>{});
}

// Builds an entity's mapping, members in declaration order:
//     static const Table t = Define<Wallet>("Wallet", "wallets")
//         .column<&Wallet::Id>("id", "id", primaryKey)
//         .relation<&Wallet::User>("User", "user", "user_id")
//         .build();
template <class T>
class Define {
public:
    Define(std::string_view entity, std::string_view table) {
        t_.entity = entity;
        t_.name = table;
        t_.append = &detail::append<T>;
        t_.reserve = &detail::reserve<T>;
    }
    template <auto M>
    Define& column(std::string_view name, std::string_view jsonKey, ColumnOptions o = {}) {
        using F = typename detail::MemberOf<decltype(M)>::type;
        Column c;
        c.name = name;
        c.jsonKey = jsonKey;
        c.type = detail::typeOf<F>();
        c.notNull = o.notNull;
        c.primaryKey = o.primaryKey;
        c.defaultValue = o.defaultValue;
        c.field = &detail::field<T, M>;
        c.read = &detail::read<T, M>;
        t_.members.push_back({false, static_cast<uint16_t>(t_.columns.size())});
        t_.columns.push_back(std::move(c));
        return *this;
    }
    template <auto M>
    Define& relation(std::string_view name, std::string_view jsonKey, std::string_view foreignKey) {
        using R = typename detail::OptionalOf<typename detail::MemberOf<decltype(M)>::type>::type;
        Relation r;
        r.name = name;
        r.jsonKey = jsonKey;
        r.foreignKey = foreignKey;
        r.related = &tableOf<R>;
        r.get = &detail::relGet<T, M>;
        r.emplace = &detail::relEmplace<T, M>;
        t_.members.push_back({true, static_cast<uint16_t>(t_.relations.size())});
        t_.relations.push_back(std::move(r));
        return *this;
    }
    Table build() {
        detail::finish(t_);
        return std::move(t_);
    }

private:
    Table t_;
};

// ---------------------------------------------------------------- schema

struct CreateOptions {
    bool ifNotExists = false;
    bool foreignKeys = false;
};

// CREATE TABLE [IF NOT EXISTS] "t" (columns[, PRIMARY KEY (...)][, FOREIGN KEY ...]),
// foreign keys in relation order.
std::string createTableSQL(const Table& t, CreateOptions o);
pg::Error createTable(pg::Executor& ex, const Table& t, CreateOptions o);
template <class T>
pg::Error createTable(pg::Executor& ex, CreateOptions o) {
    return createTable(ex, tableOf<T>(), o);
}

// ---------------------------------------------------------------- JSON

// One object, keys in member order; an empty relation is null.
void writeRecord(json::Writer& w, const Table& t, const void* record);

// ---------------------------------------------------------------- queries

// An identifier argument of a fragment: quoted, split at ".".
struct Ident {
    std::string_view name;
};

// One fragment argument. Values become bound parameters; Ident is written
// into the text as a quoted identifier. Arguments are consumed when the
// fragment is added, so views need only live that long.
class Arg {
public:
    using Value = std::variant<std::nullptr_t, std::string_view, bool, int64_t, float, clock::Time, Ident>;
    Arg(std::nullptr_t) : v_(nullptr) {}
    Arg(std::string_view s) : v_(s) {}
    Arg(const char* s) : v_(s ? Value(std::string_view(s)) : Value(nullptr)) {}
    Arg(const std::string& s) : v_(std::string_view(s)) {}
    Arg(bool b) : v_(b) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Arg(I i) : v_(static_cast<int64_t>(i)) {}
    Arg(float f) : v_(f) {}
    Arg(const clock::Time& t) : v_(t) {}
    Arg(Ident i) : v_(i) {}
    const Value& value() const { return v_; }

private:
    Value v_;
};

// What an update answers: the rows it changed, or why it failed.
struct [[nodiscard]] Updated {
    int64_t affected = 0;
    pg::Error error;
};

// What selectOrInsert answers: whether the row was inserted (else found),
// or why neither happened.
struct [[nodiscard]] SelectedOrInserted {
    bool inserted = false;
    pg::Error error;
};

// The untyped query. Query<T> below is what services build; code that works
// on any entity (the listing engine) can take a QueryBase&.
class QueryBase {
public:
    QueryBase(pg::Executor& ex, const Table& t, void* one, void* list) : ex_(&ex), t_(&t), one_(one), list_(list) {}

    // Conditions, joined with AND (where, wherePK) or OR (whereOr), in the
    // order added. In a fragment "?" takes the next argument, "?N" the
    // argument at position N, "\?" is a plain "?", and a "?" without an
    // argument stays as written.
    template <class... A>
    QueryBase& where(std::string_view fragment, const A&... args) {
        return addCondition(false, fragment, {Arg(args)...});
    }
    template <class... A>
    QueryBase& whereOr(std::string_view fragment, const A&... args) {
        return addCondition(true, fragment, {Arg(args)...});
    }
    // "t"."id" = the record's id (NULL when empty), as it is now.
    QueryBase& wherePK();
    // A relation name or a path ("Wallet.User", "Wallet.name", "Wallet._").
    QueryBase& relation(std::string_view path);
    // "col", "col DESC", "col asc nulls last", ...
    QueryBase& order(std::string_view term);
    QueryBase& limit(int64_t n) {
        limit_ = n;
        return *this;
    }
    QueryBase& offset(int64_t n) {
        offset_ = n;
        return *this;
    }
    // Assignments of update with assignments.
    template <class... A>
    QueryBase& set(std::string_view fragment, const A&... args) {
        return addSet(fragment, {Arg(args)...});
    }
    // The conflict clause of an insert: "DO NOTHING".
    template <class... A>
    QueryBase& onConflict(std::string_view clause, const A&... args) {
        return addConflict(clause, {Arg(args)...});
    }
    // Locks the selected rows of the target table until the transaction ends.
    QueryBase& forUpdate() {
        forUpdate_ = true;
        return *this;
    }

    // Insert of all columns; zero-valued fields go out as DEFAULT and are
    // read back. `affected` receives the number of rows inserted.
    pg::Error insert(int64_t* affected = nullptr);
    // Into one record: exactly one row (NoRows, MultipleRows otherwise; with
    // several rows the record holds the last). Into a list: rows appended.
    pg::Error select();
    // The page and the count of all matching rows, run side by side; with a
    // negative limit only the count. Returns the first error.
    pg::Error selectAndCount(int64_t& count);
    // Ordered by key, limit 1.
    pg::Error first();
    // A long select read a batch at a time inside a transaction:
    // cursorStatement declares the cursor `name` over the select (and fixes
    // how its rows are read), readFetched appends the rows a FETCH from it
    // answered to the list. readCount reads what countStatement answered.
    pg::Statement cursorStatement(std::string_view name);
    pg::Error readFetched(const pg::Outcome& fetched);
    static pg::Error readCount(const pg::Outcome& counted, int64_t& count);
    // Updates return the rows affected. An update without a condition, or
    // with nothing to set, is refused before it reaches the database.
    Updated update();         // every non-key column, zero as NULL
    Updated updateNotZero();  // only the non-zero non-key columns
    Updated updateSet();      // exactly the assignments
    // Select where; when absent, insert; up to five attempts with a random
    // back-off. Returns whether it inserted.
    SelectedOrInserted selectOrInsert();

    // The statements the operations send, for inspection. Selects and counts
    // are pg::Reads, except a select forUpdate (it locks).
    pg::Statement selectStatement() const;
    pg::Statement countStatement() const;
    pg::Statement insertStatement() const;
    pg::Statement updateStatement() const;
    pg::Statement updateNotZeroStatement() const;
    pg::Statement updateSetStatement() const;
    const pg::Error& failure() const { return failure_; }

protected:
    QueryBase& addCondition(bool orJoin, std::string_view fragment, std::initializer_list<Arg> args);
    QueryBase& addSet(std::string_view fragment, std::initializer_list<Arg> args);
    QueryBase& addConflict(std::string_view clause, std::initializer_list<Arg> args);

private:
    struct Join {
        const Relation* rel;
        const Table* table;
        int parent;  // index into joins_, -1: the target
        std::string alias;
        bool someColumns = false;  // select only `columns`
        std::vector<std::string> columns;
        std::vector<int> children;
    };
    struct Plan;
    enum class UpdateKind { All, NotZero, Set };

    void fail(pg::Error e);
    int joinFor(int parent, const Relation* rel);
    std::string buildSelect(Plan* plan) const;
    pg::Statement selectOf(std::string sql) const;
    void appendJoins(std::string& out) const;
    void appendWhere(std::string& out, int& n) const;
    pg::Statement buildInsert(std::vector<const Column*>* returning) const;
    pg::Statement buildUpdate(UpdateKind k, bool* emptySet = nullptr) const;
    Updated runUpdate(UpdateKind k);
    pg::Error readInto(const pg::Result& r, const Plan& plan);

    pg::Executor* ex_;
    const Table* t_;
    void* one_;
    void* list_;
    std::string where_;  // conditions, values as '\0' markers numbered when built
    std::vector<pg::Param> whereParams_;
    std::string set_;
    std::vector<pg::Param> setParams_;
    std::string conflict_;
    std::vector<pg::Param> conflictParams_;
    std::vector<Join> joins_;
    std::vector<int> rootJoins_;
    std::string order_;
    int64_t limit_ = 0;
    int64_t offset_ = 0;
    bool forUpdate_ = false;
    pg::Error failure_;
    std::shared_ptr<const Plan> cursorPlan_;  // how the rows of the declared cursor are read
};

template <class T>
class Query : public QueryBase {
public:
    Query(pg::Executor& ex, T* one, std::vector<T>* list) : QueryBase(ex, tableOf<T>(), one, list) {}

    template <class... A>
    Query& where(std::string_view f, const A&... a) {
        QueryBase::where(f, a...);
        return *this;
    }
    template <class... A>
    Query& whereOr(std::string_view f, const A&... a) {
        QueryBase::whereOr(f, a...);
        return *this;
    }
    Query& wherePK() {
        QueryBase::wherePK();
        return *this;
    }
    Query& relation(std::string_view p) {
        QueryBase::relation(p);
        return *this;
    }
    Query& order(std::string_view term) {
        QueryBase::order(term);
        return *this;
    }
    Query& limit(int64_t n) {
        QueryBase::limit(n);
        return *this;
    }
    Query& offset(int64_t n) {
        QueryBase::offset(n);
        return *this;
    }
    template <class... A>
    Query& set(std::string_view f, const A&... a) {
        QueryBase::set(f, a...);
        return *this;
    }
    template <class... A>
    Query& onConflict(std::string_view c, const A&... a) {
        QueryBase::onConflict(c, a...);
        return *this;
    }
    Query& forUpdate() {
        QueryBase::forUpdate();
        return *this;
    }
};

template <class T>
Query<T> model(pg::Executor& ex, T& record) {
    return Query<T>(ex, &record, nullptr);
}
template <class T>
Query<T> model(pg::Executor& ex, std::vector<T>& list) {
    return Query<T>(ex, nullptr, &list);
}

// Text helpers, exposed for the listing engine and tests.
void appendIdent(std::string& out, std::string_view name);  // "a"."b", "" doubled, * bare
void appendOrderTerm(std::string& out, std::string_view term);
std::string relationAlias(std::string_view name);  // TransactionType -> transaction_type

}  // namespace platform::orm
