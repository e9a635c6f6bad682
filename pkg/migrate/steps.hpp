#pragma once
// The two shapes every step takes: create one table, or seed one catalogue.
#include <string>
#include <utility>
#include <vector>

#include "pkg/models/entities.hpp"
#include "pkg/platform/orm/orm.hpp"
#include "pkg/platform/log/log.hpp"

namespace migrate::detail {

// Creates T's table on the pool, outside any transaction, and reports it.
template <class T>
platform::pg::Error createTable(platform::pg::Pool& db, platform::orm::CreateOptions opts) {
    const auto& table = platform::orm::tableOf<T>();
    auto err = platform::orm::createTable(db, table, opts);
    if (err) {
        platform::log::LogLine("Error creating table \"" + table.name + "\": " + err.message);
        return err;
    }
    platform::log::PrintLine("Table \"" + table.name + "\" created successfully");
    return err;
}

// Creates a side table of the service's own (no entity's) when it is
// missing, quietly: success adds no line to the step's output; a failure
// is logged as the entity tables' are, since nothing else would tell why
// the features that use the table answer 503.
inline platform::pg::Error createSideTable(platform::pg::Pool& db, const std::string& name,
                                           const std::string& columns) {
    auto err = db.exec({"CREATE TABLE IF NOT EXISTS \"" + name + "\" (" + columns + ")", {}}).error;
    if (err) platform::log::LogLine("Error creating table \"" + name + "\": " + err.message);
    return err;
}

// Whether an index step's failure is news: when the database cannot be
// reached or the table is missing, the create-table step has said so.
inline bool indexFailureIsNews(const platform::pg::Error& err) {
    return err && err.kind != platform::pg::Error::Kind::Connection && !err.is(platform::pg::sqlstate::kUndefinedTable);
}

// How an index is made beyond its key columns: `unique`, and `include`, the
// columns it carries without ordering by them, so that a scan reading only
// those columns need not visit the table.
struct IndexShape {
    bool unique = false;
    std::string include;
};

// Creates an index when it is missing, quietly: the step's output stays
// what it always was. Run whether or not the table was just made, so a
// database migrated before the index existed gets it on the next run. A
// failure is logged unless the create-table step has reported its cause.
inline platform::pg::Error ensureIndex(platform::pg::Pool& db, const std::string& name, const std::string& table,
                                       const std::string& columns, const IndexShape& shape = {}) {
    auto err = db.exec({std::string("CREATE ") + (shape.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS \"" + name +
                            "\" ON \"" + table + "\" (" + columns + ")" +
                            (shape.include.empty() ? std::string() : " INCLUDE (" + shape.include + ")"),
                        {}})
                   .error;
    if (indexFailureIsNews(err)) platform::log::LogLine("Error creating index \"" + name + "\": " + err.message);
    return err;
}

// Inserts each (name, code) row of a catalogue unless a row with that code
// exists; the first failure ends the step.
template <class T>
platform::pg::Error populate(platform::pg::Pool& db, const std::vector<std::pair<std::string, std::string>>& seed) {
    const auto& table = platform::orm::tableOf<T>();
    std::vector<T> rows;
    rows.reserve(seed.size());
    for (const auto& [name, code] : seed) {
        T row;
        row.Init();
        row.Name = name;
        row.Type = code;
        rows.push_back(std::move(row));
    }
    for (auto& row : rows) {
        auto [inserted, err] =
            platform::orm::model(db, row).where("? = ?", platform::orm::Ident{"type"}, row.Type).selectOrInsert();
        if (err) {
            platform::log::LogLine("Error inserting row into \"" + table.name + "\" table: " + err.message);
            return err;
        }
        if (inserted) platform::log::PrintLine("Row inserted successfully into \"" + table.name + "\" table.");
    }
    return {};
}

}  // namespace migrate::detail
