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

// Creates a plain index when it is missing, quietly: the step's output
// stays what it always was. Run whether or not the table was just made, so
// a database migrated before the index existed gets it on the next run;
// a failure (the table is missing) leaves nothing to report that the
// create-table step has not reported already.
// `include` lists columns the index carries without ordering by them, so
// that a scan reading only those columns need not visit the table.
inline void ensureIndex(platform::pg::Pool& db, const std::string& name, const std::string& table,
                        const std::string& columns, const std::string& include = {}) {
    db.exec({"CREATE INDEX IF NOT EXISTS \"" + name + "\" ON \"" + table + "\" (" + columns + ")" +
                 (include.empty() ? std::string() : " INCLUDE (" + include + ")"),
             {}});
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
