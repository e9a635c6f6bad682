#pragma once
// Query results made in memory, for the stand-in executors of the unit
// tests that must not reach a server: one column of one type, one row per
// value (nullopt is SQL NULL).
#include <libpq-fe.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/platform/pg/pg.hpp"

namespace harness {

inline platform::pg::Result oneColumn(const char* name, Oid type, int typeLength,
                                      const std::vector<std::optional<std::string>>& rows) {
    PGresult* r = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
    PGresAttDesc col{};
    col.name = const_cast<char*>(name);
    col.typid = type;
    col.typlen = typeLength;
    col.atttypmod = -1;
    PQsetResultAttrs(r, 1, &col);
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& v = rows[i];
        PQsetvalue(r, static_cast<int>(i), 0, v ? const_cast<char*>(v->c_str()) : nullptr,
                   v ? static_cast<int>(v->size()) : -1);
    }
    return platform::pg::Result(r);
}

}  // namespace harness
