// The CSV reader on arbitrary bytes: it must end, and every text it reads
// must come back field for field after the writer has laid it out again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/csv/csv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace csv = platform::csv;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    csv::Reader r(in);
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
    csv::Reader::Status st;
    size_t lastLine = 0;
    while ((st = r.next(fields)) == csv::Reader::Status::record) {
        if (fields.empty() || (!records.empty() && r.line() <= lastLine)) std::abort();
        lastLine = r.line();
        records.push_back(fields);
    }
    if (st == csv::Reader::Status::error && r.message().empty()) std::abort();

    std::string out;
    for (const auto& rec : records) {
        std::vector<std::string_view> views(rec.begin(), rec.end());
        csv::appendRecord(out, views);
    }
    csv::Reader back(out);
    size_t i = 0;
    while ((st = back.next(fields)) == csv::Reader::Status::record) {
        if (i >= records.size() || fields != records[i]) std::abort();
        ++i;
    }
    if (st != csv::Reader::Status::end || i != records.size()) std::abort();
    return 0;
}
