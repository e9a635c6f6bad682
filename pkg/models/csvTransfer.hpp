#pragma once
// CSV export and import of transactions: the answers of an import.
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/models/answers.hpp"
#include "pkg/platform/json/writer.hpp"

namespace models {

struct ImportResult {
    int64_t Imported = 0;
    int64_t Skipped = 0;
};

// One refused row; rows count from 1 for the first line after the header.
struct RowError {
    int64_t Row = 0;
    std::string Error;
};

// 400501 with the first rows that were refused (at most 100 listed).
struct ImportRefusal {
    Exception Refusal;
    std::vector<RowError> Rows;
};

inline void writeJson(platform::json::Writer& w, const ImportResult& r) {
    w.beginObject();
    w.key("imported");
    w.integer(r.Imported);
    w.key("skipped");
    w.integer(r.Skipped);
    w.endObject();
}

inline void writeJson(platform::json::Writer& w, const ImportRefusal& r) {
    w.beginObject();
    writeRefusalFields(w, r.Refusal);
    w.key("rows");
    w.beginArray();
    for (const auto& e : r.Rows) {
        w.beginObject();
        w.key("row");
        w.integer(e.Row);
        w.key("error");
        w.string(e.Error);
        w.endObject();
    }
    w.endArray();
    w.endObject();
}

}  // namespace models
