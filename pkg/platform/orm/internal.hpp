#pragma once
// Internal to the query layer: what its files share (how the columns of a
// select's rows are read back into records, values as parameters and back,
// the layer's own errors).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/orm/orm.hpp"

namespace platform::orm {

// Which record and column each column of a select's rows goes to.
struct QueryBase::Plan {
    struct Slot {
        int join;           // -1: the target record, else index into joins_
        const Column* col;  // nullptr: a column the entity does not map
    };
    std::vector<Slot> slots;
};

namespace detail {

void appendInt(std::string& out, int64_t v);
// Text as a value: NUL characters dropped (they cannot travel).
void appendTextValue(std::string& out, std::string_view s);
pg::Param valueParam(const Arg::Value& v);
// Whether the field holds its type's zero value (empty, false, 0, no time).
bool isZero(const Column& c, const void* rec);
// The field as a parameter; the zero value as NULL.
pg::Param fieldParam(const Column& c, const void* rec);

pg::Error error(pg::Error::Kind k, std::string msg);
// Stores one column's text (NULL: the zero value) into its field of `owner`.
pg::Error store(const Column& c, void* owner, bool null, std::string_view text);

}  // namespace detail

}  // namespace platform::orm
