#pragma once
// CSV export and import of transactions: the answers of an import.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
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

// 400501: the file is refused, with the first rows that were refused (at
// most 100 listed; none when the server refused to hold a value of it).
struct [[nodiscard]] ImportRefusal {
    std::vector<RowError> Rows;
};

// What an import answers: the rows stored and skipped; the file refused,
// with its rows; or a refusal of anything else (the wallet, the database).
class [[nodiscard]] ImportOutcome {
public:
    ImportOutcome(ImportResult result) : held_(result) {}
    ImportOutcome(ImportRefusal refused) : held_(std::move(refused)) {}
    // A refused file is always answered with its rows, so 400501 given as
    // a bare code becomes the refusal with none listed.
    ImportOutcome(Exception refusal) {
        if (refusal.code() == Code::InvalidImport) held_ = ImportRefusal{};
        else held_ = refusal;
    }
    ImportOutcome(Code code) : ImportOutcome(Exception(code)) {}

    // Calls the one of `visitor`'s overloads for what the import answered.
    template <class Visitor>
    decltype(auto) visit(Visitor&& visitor) const {
        return std::visit(std::forward<Visitor>(visitor), held_);
    }

private:
    std::variant<ImportResult, ImportRefusal, Exception> held_;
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
    writeRefusalFields(w, Exception(Code::InvalidImport));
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
