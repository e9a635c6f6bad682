#pragma once
// Compact JSON output in the service's one answer format: no blanks, HTML
// characters and U+2028/U+2029 escaped, invalid UTF-8 as \ufffd, 32-bit
// floats in their shortest round-trip form, instants as RFC 3339.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/clock/time.hpp"

namespace platform::json {

// Thrown by appendFloat32 for a value JSON cannot carry (NaN, infinities).
// Writer::float32 never throws it: it writes null instead.
struct NonFinite : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The string escaping of Writer::string, quotes included.
void appendQuoted(std::string& out, std::string_view s);
// Shortest round-trip text of a 32-bit float, plain from 1e-6 to below 1e21,
// exponent form (1e-7, 1e+21) outside. Throws NonFinite.
void appendFloat32(std::string& out, float v);

class Writer {
public:
    void beginObject() {
        sep();
        out_.push_back('{');
        comma_ = false;
    }
    void endObject() {
        out_.push_back('}');
        comma_ = true;
    }
    void beginArray() {
        sep();
        out_.push_back('[');
        comma_ = false;
    }
    void endArray() {
        out_.push_back(']');
        comma_ = true;
    }
    // Writes the key and its colon; the next value call completes the member.
    // The key text must stay valid until that value is written.
    void key(std::string_view k);
    void string(std::string_view s) {
        sep();
        appendQuoted(out_, s);
        comma_ = true;
    }
    void integer(int64_t v);
    void boolean(bool v) {
        sep();
        out_ += v ? "true" : "false";
        comma_ = true;
    }
    void null() {
        sep();
        out_ += "null";
        comma_ = true;
    }
    // A NaN or an infinity, which JSON cannot carry, is written as null and
    // noted (see nonFinite), so that the rest of the answer still reads.
    void float32(float v);
    void time(const clock::Time& t);
    // Appends an already encoded JSON value.
    void raw(std::string_view json) {
        sep();
        out_ += json;
        comma_ = true;
    }

    // Names the record whose members follow (its kind, and its id when it has
    // one), for the notes of non-finite values. Both texts must outlive the
    // record's members. Answers the previous name, to put back afterwards.
    struct RecordName {
        std::string_view kind;
        std::string_view id;
    };
    RecordName nameRecord(RecordName r) {
        const RecordName prev = record_;
        record_ = r;
        return prev;
    }
    // One line per non-finite value written as null: the record and the field.
    const std::vector<std::string>& nonFinite() const { return nonFinite_; }

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void sep() {
        if (comma_) out_.push_back(',');
        comma_ = false;
    }
    std::string out_;
    bool comma_ = false;
    std::string_view key_;
    RecordName record_;
    std::vector<std::string> nonFinite_;
};

}  // namespace platform::json
