#pragma once
// The two shapes every step takes: create one table, or seed one catalogue.
#include <string>
#include <utility>
#include <vector>

#include "pkg/models/entities.hpp"
#include "pkg/platform/orm/orm.hpp"
#include "pkg/utl/common/common.hpp"

namespace migrate::detail {

// Creates T's table on the pool, outside any transaction, and reports it.
template <class T>
platform::pg::Error createTable(platform::pg::Pool& db, platform::orm::CreateOptions opts) {
    const auto& table = platform::orm::tableOf<T>();
    auto err = platform::orm::createTable(db, table, opts);
    if (err) {
        utl::common::LogLine("Error creating table \"" + table.name + "\": " + err.message);
        return err;
    }
    utl::common::PrintLine("Table \"" + table.name + "\" created successfully");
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
            utl::common::LogLine("Error inserting row into \"" + table.name + "\" table: " + err.message);
            return err;
        }
        if (inserted) utl::common::PrintLine("Row inserted successfully into \"" + table.name + "\" table.");
    }
    return {};
}

}  // namespace migrate::detail
