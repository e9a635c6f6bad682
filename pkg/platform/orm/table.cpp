// Mapping finalisation, names in statements, and the create-table statement.

#include "pkg/platform/orm/orm.hpp"
#include "pkg/platform/text/text.hpp"

namespace platform::orm {

// Quotes each dot-separated part by itself: t.id becomes "t"."id", t.* becomes "t".*, and a name
// a"b becomes "a""b". A dot is always a separator, so a name containing one cannot be written
// through here. An empty name gives a pair of quotes.
void appendIdent(std::string& out, std::string_view name) {
    size_t start = 0;
    while (true) {
        const size_t dot = name.find('.', start);
        const std::string_view part =
            name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part == "*") {
            out.push_back('*');
        } else {
            out.push_back('"');
            for (char c : part) {
                // NUL cannot travel in statement text; a doubled quote stays inside the name.
                if (c == '\0') continue;
                if (c == '"') out.push_back('"');
                out.push_back(c);
            }
            out.push_back('"');
        }
        if (dot == std::string_view::npos) break;
        out.push_back('.');
        start = dot + 1;
    }
}

namespace {

bool equalFold(std::string_view a, std::string_view b) {
    // Equal lengths are what make b[i] valid in the loop below.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Ignores case but not spacing: "desc nulls last" matches, while a second space between the words
// does not.
bool isDirection(std::string_view s) {
    static constexpr std::string_view kDirections[] = {
        "ASC", "DESC", "ASC NULLS FIRST", "ASC NULLS LAST", "DESC NULLS FIRST", "DESC NULLS LAST"};
    for (auto d : kDirections)
        if (equalFold(s, d)) return true;
    return false;
}

std::string_view sqlType(Type t) {
    switch (t) {
        case Type::Text: return "text";
        case Type::Bool: return "boolean";
        case Type::Int64: return "bigint";
        case Type::Float32: return "real";
        case Type::Time: return "timestamptz";
    }
    return "text";
}

}  // namespace

// Splits at the first space: "name desc" gives "name" quoted, then desc in the caller's own case.
// If the rest is not a direction, the whole term is taken as one name, so "created at" becomes the
// quoted identifier "created at".
void appendOrderTerm(std::string& out, std::string_view term) {
    // Only a quoted identifier and one of the six directions ever reach SQL.
    const size_t sp = term.find(' ');
    if (sp != std::string_view::npos && isDirection(term.substr(sp + 1))) {
        appendIdent(out, term.substr(0, sp));
        out.push_back(' ');
        out += term.substr(sp + 1);
        return;
    }
    appendIdent(out, term);
}

std::string relationAlias(std::string_view name) { return text::ToSnakeCase(name); }

const Relation* Table::relation(std::string_view n) const {
    for (const auto& r : relations)
        if (r.name == n) return &r;
    return nullptr;
}

// Matches the exact, case-sensitive name and returns null if there is none. The pointer leads into
// the columns vector, so adding or removing columns may invalidate it.
const Column* Table::column(std::string_view n) const {
    for (const auto& c : columns)
        if (c.name == n) return &c;
    return nullptr;
}

namespace detail {

// Precomputes the SQL pieces that statements are put together from. It has to run once the name,
// columns and relations are complete, and again after a change to them; each piece is rebuilt from
// scratch, so repeating it is harmless.
void finish(Table& t) {
    t.quoted.clear();
    appendIdent(t.quoted, t.name);
    t.primaryKey = -1;
    for (size_t i = 0; i < t.columns.size(); ++i) {
        auto& c = t.columns[i];
        c.quoted.clear();
        appendIdent(c.quoted, c.name);
        // The first column marked as primary key wins; later marks do not change the index, and -1
        // means there is none.
        if (c.primaryKey && t.primaryKey < 0) t.primaryKey = static_cast<int>(i);
    }
    for (auto& r : t.relations) r.alias = relationAlias(r.name);

    t.selectColumns.clear();
    // For a table users with id and name this ends as INSERT INTO "users" ("id", "name") VALUES (
    // and stays open, so the values and the closing bracket must follow.
    t.insertHead = "INSERT INTO " + t.quoted + " (";
    for (size_t i = 0; i < t.columns.size(); ++i) {
        if (i > 0) {
            t.selectColumns += ", ";
            t.insertHead += ", ";
        }
        t.selectColumns += t.quoted;
        t.selectColumns += '.';
        t.selectColumns += t.columns[i].quoted;
        t.insertHead += t.columns[i].quoted;
    }
    t.insertHead += ") VALUES (";
    t.fromClause = " FROM " + t.quoted + " AS " + t.quoted;
    t.keyCondition.clear();
    // Ends after the equals sign, ready for a value to be appended, and stays empty for a table
    // without a key.
    if (const Column* k = t.key()) t.keyCondition = t.quoted + "." + k->quoted + " = ";
}

}  // namespace detail

// Relies on the quoted names set by finish(). Column types come from sqlType(), and the key and
// foreign keys follow the columns as table constraints.
std::string createTableSQL(const Table& t, CreateOptions o) {
    std::string s = "CREATE TABLE ";
    if (o.ifNotExists) s += "IF NOT EXISTS ";
    s += t.quoted;
    s += " (";
    for (size_t i = 0; i < t.columns.size(); ++i) {
        const Column& c = t.columns[i];
        if (i > 0) s += ", ";
        s += c.quoted;
        s += ' ';
        s += sqlType(c.type);
        if (c.notNull) s += " NOT NULL";
        if (!c.defaultValue.empty()) {
            s += " DEFAULT ";
            // Goes in as raw SQL, neither quoted nor escaped, so a text default has to carry its
            // own quotes and an expression such as now() works as it stands.
            s += c.defaultValue;
        }
    }
    if (const Column* k = t.key()) {
        s += ", PRIMARY KEY (";
        s += k->quoted;
        s += ')';
    }
    if (o.foreignKeys) {
        for (const Relation& r : t.relations) {
            // Postgres requires the referenced table to exist when this statement runs, so related
            // tables have to be created in order. A related table without a key is referenced by
            // "id".
            const Table& rt = r.related();
            s += ", FOREIGN KEY (";
            appendIdent(s, r.foreignKey);
            s += ") REFERENCES ";
            s += rt.quoted;
            s += " (";
            s += rt.key() ? rt.key()->quoted : std::string("\"id\"");
            s += ')';
        }
    }
    s += ')';
    return s;
}

pg::Error createTable(pg::Executor& ex, const Table& t, CreateOptions o) {
    return ex.exec(pg::Statement{createTableSQL(t, o), {}}).error;
}

}  // namespace platform::orm
