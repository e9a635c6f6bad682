#pragma once
// Comma-separated values as RFC 4180 lays them out: records of fields split
// at ',', records ended by CRLF (a bare LF is taken as well), fields that
// hold a comma, a quote or a line end written between double quotes with
// every quote inside doubled. The reader works on a view of the whole text
// and keeps one record at a time; the writer appends to a buffer the caller
// owns, so both stay bounded by what the caller holds.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::csv {

class Reader {
public:
    // A leading UTF-8 byte order mark is skipped.
    explicit Reader(std::string_view text);

    enum class Status { record, end, error };
    // Reads the next record into `fields` (cleared first). After `error`
    // every further call answers `error` again; `message` says why.
    Status next(std::vector<std::string>& fields);

    // The 1-based line on which the record last read (or the fault) began.
    size_t line() const { return recordLine_; }
    const std::string& message() const { return message_; }

private:
    Status fail(std::string why);
    std::string_view text_;
    size_t pos_ = 0;
    size_t lineNo_ = 1;
    size_t recordLine_ = 0;
    bool failed_ = false;
    std::string message_;
};

// Appends `cell`, quoted when it holds a comma, a quote, a CR or an LF or
// begins with a byte order mark.
void appendField(std::string& out, std::string_view cell);

// Appends the fields joined by ',' and ended by CRLF.
void appendRecord(std::string& out, const std::vector<std::string_view>& fields);

}  // namespace platform::csv
