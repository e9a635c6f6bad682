#pragma once
// The test cluster: its URL, fresh databases on it, SQL for inspection, the
// seeded catalogues (see harness.hpp for the overview).
#include "support/harness_base.hpp"

#include <libpq-fe.h>

#define REQUIRE_TEST_DATABASE()                                                    \
    do {                                                                           \
        if (::harness::testDatabaseURL().empty())                                  \
            GTEST_SKIP() << "API_TEST_DATABASE_URL is not set (run scripts/test)"; \
    } while (0)

namespace harness {

namespace detail {

struct PgConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

inline PgConn pgConnect(const std::string& url) {
    PgConn c(PQconnectdb(url.c_str()));
    if (!c || PQstatus(c.get()) != CONNECTION_OK)
        throw failure("cannot connect to " + url + ": " + (c ? PQerrorMessage(c.get()) : "out of memory"));
    return c;
}

}  // namespace detail

// ---------------------------------------------------------------- database

inline std::string testDatabaseURL() {
    const char* v = std::getenv("API_TEST_DATABASE_URL");
    return v ? std::string(v) : std::string();
}

// The URL of database `name` on the server of `url`, keeping its options.
inline std::string databaseURL(std::string_view url, std::string_view name) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) throw detail::failure("not a database URL: " + std::string(url));
    auto query = url.find('?', scheme + 3);
    auto authorityEnd = std::min(url.find('/', scheme + 3), query);
    std::string out(url.substr(0, authorityEnd));
    out += '/';
    out += name;
    out += query == std::string_view::npos ? std::string_view("?sslmode=disable") : url.substr(query);
    return out;
}

inline std::string createDatabase(std::string_view prefix) {
    std::string base = testDatabaseURL();
    if (base.empty()) throw detail::failure("API_TEST_DATABASE_URL is not set");
    // Only [a-z0-9_] reach the statement, so the name needs no escaping and
    // stays within PostgreSQL's 63-byte identifiers.
    std::string name;
    for (char c : detail::lower(prefix))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') name += c;
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) name = "t" + name;
    name.resize(std::min<size_t>(name.size(), 32));
    static std::atomic<unsigned> counter{0};
    name += "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" + detail::randomHex(6);

    auto conn = detail::pgConnect(base);
    detail::PgResult r(PQexec(conn.get(), ("CREATE DATABASE \"" + name + "\"").c_str()));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
        throw detail::failure("CREATE DATABASE " + name + ": " + PQerrorMessage(conn.get()));
    return databaseURL(base, name);
}

struct SqlRows {
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;

    size_t size() const { return rows.size(); }
    bool isNull(size_t row, size_t col) const { return !rows.at(row).at(col).has_value(); }
    // The cell's text; "" for NULL (use isNull to tell them apart).
    std::string at(size_t row, size_t col) const { return rows.at(row).at(col).value_or(""); }
};

// Runs one or more statements; the rows are those of the last one.
inline SqlRows querySql(const std::string& url, const std::string& sql) {
    auto conn = detail::pgConnect(url);
    detail::PgResult r(PQexec(conn.get(), sql.c_str()));
    auto st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw detail::failure("SQL failed: " + std::string(PQerrorMessage(conn.get())) + "in: " + sql);
    SqlRows out;
    int cols = PQnfields(r.get());
    for (int c = 0; c < cols; ++c) out.columns.emplace_back(PQfname(r.get(), c));
    for (int row = 0; row < PQntuples(r.get()); ++row) {
        auto& cells = out.rows.emplace_back();
        for (int c = 0; c < cols; ++c) {
            if (PQgetisnull(r.get(), row, c)) cells.emplace_back(std::nullopt);
            else
                cells.emplace_back(
                    std::string(PQgetvalue(r.get(), row, c), static_cast<size_t>(PQgetlength(r.get(), row, c))));
        }
    }
    return out;
}

// The rows of a catalogue table as code -> id.
inline std::map<std::string, std::string> catalogueIds(const std::string& url, const std::string& table) {
    std::map<std::string, std::string> ids;
    const SqlRows rows = querySql(url, "SELECT type, id FROM \"" + table + "\"");
    for (size_t i = 0; i < rows.size(); ++i) ids[rows.at(i, 0)] = rows.at(i, 1);
    return ids;
}

}  // namespace harness
