// Values both ways: record fields and fragment arguments as bound text
// parameters, and the text of a result column back into a field.
#include <charconv>

#include "pkg/platform/orm/internal.hpp"

namespace platform::orm {

namespace {

std::string floatText(float f) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    return std::string(buf, r.ptr);
}

pg::Error readError(const Column& c, std::string_view text) {
    using detail::appendTextValue;
    using detail::error;
    std::string m = "orm: cannot read column \"" + c.name + "\" from \"";
    // At most 64 bytes of the value are quoted, which keeps a long column value from flooding the
    // message.
    appendTextValue(m, text.substr(0, 64));
    m += '"';
    return error(pg::Error::Kind::Postgres, std::move(m));
}

}  // namespace

namespace detail {

void appendInt(std::string& out, int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Postgres text cannot hold a NUL byte, so NULs are dropped and the rest is kept: the three bytes
// a, NUL, b arrive as ab.
void appendTextValue(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size());
    for (char c : s)
        if (c != '\0') out.push_back(c);
}

// Turns the variant's current alternative into parameter text; null and Ident leave the parameter
// as constructed. The last branch takes whatever the others do not name and formats it as a time,
// so a new alternative needs a branch of its own before it.
pg::Param valueParam(const Arg::Value& v) {
    pg::Param p;
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::nullptr_t> || std::is_same_v<X, Ident>) {
                // NULL; identifiers never become parameters.
            } else if constexpr (std::is_same_v<X, std::string_view>) {
                std::string s;
                appendTextValue(s, x);
                p.value = std::move(s);
            } else if constexpr (std::is_same_v<X, bool>) {
                p.value = x ? "true" : "false";
            } else if constexpr (std::is_same_v<X, int64_t>) {
                std::string s;
                appendInt(s, x);
                p.value = std::move(s);
            } else if constexpr (std::is_same_v<X, float>) {
                p.value = floatText(x);
            } else {
                p.value = clock::formatPgUTC(x);
            }
        },
        v);
    return p;
}

// The cast in each case depends on c.type naming the field's real C++ type; nothing checks it at
// run time. For floats, -0.0 counts as zero and NaN does not.
bool isZero(const Column& c, const void* rec) {
    const void* f = c.read(rec);
    switch (c.type) {
        case Type::Text: return static_cast<const std::string*>(f)->empty();
        case Type::Bool: return !*static_cast<const bool*>(f);
        case Type::Int64: return *static_cast<const int64_t*>(f) == 0;
        case Type::Float32: return *static_cast<const float*>(f) == 0.0f;
        case Type::Time: return static_cast<const clock::Time*>(f)->isZero();
    }
    return false;
}

// The field as a parameter; the zero value as NULL.
pg::Param fieldParam(const Column& c, const void* rec) {
    // A field holding 0, false or an empty string is therefore sent as NULL, and store() turns
    // NULL back into the same zero value. The difference between zero and NULL is lost on the way.
    if (isZero(c, rec)) return {};
    const void* f = c.read(rec);
    switch (c.type) {
        case Type::Text: return valueParam(std::string_view(*static_cast<const std::string*>(f)));
        case Type::Bool: return valueParam(*static_cast<const bool*>(f));
        case Type::Int64: return valueParam(*static_cast<const int64_t*>(f));
        case Type::Float32: return valueParam(*static_cast<const float*>(f));
        case Type::Time: return valueParam(*static_cast<const clock::Time*>(f));
    }
    return {};
}

pg::Error error(pg::Error::Kind k, std::string msg) {
    pg::Error e;
    e.kind = k;
    e.message = std::move(msg);
    return e;
}

// Reverses fieldParam() for one column: NULL resets the field to its zero value, other text is
// parsed by column type. Numbers and times are parsed before the field is written, so text that
// cannot be read leaves the old value in place.
pg::Error store(const Column& c, void* owner, bool null, std::string_view text) {
    void* f = c.field(owner);
    switch (c.type) {
        case Type::Text:
            if (null) static_cast<std::string*>(f)->clear();
            else static_cast<std::string*>(f)->assign(text);
            return {};
        case Type::Bool:
            // Postgres sends booleans in text form as t and f; any other text is an error.
            if (null || text == "f") *static_cast<bool*>(f) = false;
            else if (text == "t") *static_cast<bool*>(f) = true;
            else return readError(c, text);
            return {};
        case Type::Int64: {
            int64_t v = 0;
            if (!null) {
                auto r = std::from_chars(text.data(), text.data() + text.size(), v);
                // The whole text has to be consumed: from_chars reads 12 out of "12x" without an
                // error, and only the end pointer shows the leftover. A number too large for int64
                // is reported through ec.
                if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return readError(c, text);
            }
            *static_cast<int64_t*>(f) = v;
            return {};
        }
        case Type::Float32: {
            float v = 0;
            if (!null) {
                auto r = std::from_chars(text.data(), text.data() + text.size(), v);
                // Same rule as for integers: leftover characters or a value outside the range of
                // float are errors, not roundings.
                if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return readError(c, text);
            }
            *static_cast<float*>(f) = v;
            return {};
        }
        case Type::Time: {
            if (null) {
                *static_cast<clock::Time*>(f) = clock::Time{};
                return {};
            }
            auto t = clock::parsePgTimestamptz(text);
            if (!t) return readError(c, text);
            *static_cast<clock::Time*>(f) = *t;
            return {};
        }
    }
    return {};
}

}  // namespace detail

}  // namespace platform::orm
