/*
 * Splits comma-separated text into records and writes such records back. The reader moves one
 * position forward through the text, each call to next() taking up where the previous one stopped,
 * until it meets the end or a fault. The writer quotes just the cells that need it, so the reader
 * gets the same cells back.
 */
#include "pkg/platform/csv/csv.hpp"

#include <utility>

namespace platform::csv {

// Only the view is kept, so the text must outlive the reader.
Reader::Reader(std::string_view text) : text_(text) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

Reader::Status Reader::fail(std::string why) {
    // The position is left inside the faulty record; the flag stops a later call from reading on
    // from there.
    failed_ = true;
    message_ = std::move(why);
    return Status::error;
}

Reader::Status Reader::next(std::vector<std::string>& fields) {
    fields.clear();
    if (failed_) return Status::error;
    if (pos_ >= text_.size()) return Status::end;
    recordLine_ = lineNo_;
    const size_t n = text_.size();
    for (;;) {
        std::string field;
        if (pos_ < n && text_[pos_] == '"') {
            // Quoted: runs to the quote not followed by another; inside it
            // commas and line ends are data.
            ++pos_;
            for (;;) {
                if (pos_ >= n) return fail("unterminated quoted field");
                const char c = text_[pos_];
                if (c == '"') {
                    if (pos_ + 1 < n && text_[pos_ + 1] == '"') {
                        field.push_back('"');
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    break;
                }
                if (c == '\n') ++lineNo_;
                field.push_back(c);
                ++pos_;
            }
            if (pos_ < n && text_[pos_] != ',' && text_[pos_] != '\r' && text_[pos_] != '\n')
                return fail("text after a closing quote");
        } else {
            const size_t start = pos_;
            while (pos_ < n && text_[pos_] != ',' && text_[pos_] != '\r' && text_[pos_] != '\n') {
                if (text_[pos_] == '"') return fail("quote inside an unquoted field");
                ++pos_;
            }
            field.assign(text_.substr(start, pos_ - start));
        }
        fields.push_back(std::move(field));
        // The last record needs no line end. After a comma the loop reads another field first, so
        // "a," gives "a" and an empty field.
        if (pos_ >= n) return Status::record;
        const char sep = text_[pos_];
        if (sep == ',') {
            ++pos_;
            continue;
        }
        if (sep == '\r') {
            if (pos_ + 1 >= n || text_[pos_ + 1] != '\n') return fail("carriage return without line feed");
            ++pos_;
        }
        ++pos_;  // the line feed
        ++lineNo_;
        return Status::record;
    }
}

void appendField(std::string& out, std::string_view cell) {
    // A cell opening with a byte order mark is quoted too: at the start of a
    // text a reader would take the mark for the text's own and drop it.
    if (cell.find_first_of(",\"\r\n") == std::string_view::npos && cell.substr(0, 3) != "\xEF\xBB\xBF") {
        out.append(cell);
        return;
    }
    out.push_back('"');
    // Doubling each quote turns a"b into "a""b".
    for (char c : cell) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

// With no fields this writes a bare line end, which reads back as one empty field.
void appendRecord(std::string& out, const std::vector<std::string_view>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out.push_back(',');
        appendField(out, fields[i]);
    }
    out.append("\r\n");
}

}  // namespace platform::csv
