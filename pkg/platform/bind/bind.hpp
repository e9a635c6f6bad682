#pragma once
// Request body decoding. Each request record declares its fields once in a
// Schema specialisation (member name, kind, JSON key, form key, member
// pointer); every decoder - JSON, URL-encoded and multipart forms, XML, YAML
// and MessagePack - reads that one table. A decoder returns an empty optional
// on success and otherwise the error text the bind-error answer carries.
#include <array>
#include <cstddef>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/platform/clock/time.hpp"

namespace platform::bind {

enum class Kind {
    Text,        // std::string, in the form the service stores (platform::text::StoredForm)
    Secret,      // std::string never stored or answered as given (a password): as the format delivers it
    NumberText,  // std::string holding a number literal, converted later by the operation
    Boolean,     // bool
    Instant,     // clock::Time, RFC 3339 text with its offset kept
};

// One field of request record R. The constructor is consteval, so a kind that
// does not fit the member's type is a compile error.
template <class R>
struct Field {
    std::string_view name;  // the member's name: XML element name; YAML key in lower case
    Kind kind;
    std::string_view json;  // JSON and MessagePack key
    std::string_view form;  // URL-encoded and multipart key; empty: never read from a form
    std::variant<std::string R::*, bool R::*, clock::Time R::*> member;

    consteval Field(std::string_view n, Kind k, std::string_view j, std::string_view f, std::string R::*m)
        : name(n), kind(k), json(j), form(f), member(m) {
        if (k != Kind::Text && k != Kind::Secret && k != Kind::NumberText)
            throw "a std::string member needs Kind::Text, Kind::Secret or Kind::NumberText";
    }
    consteval Field(std::string_view n, Kind k, std::string_view j, std::string_view f, bool R::*m)
        : name(n), kind(k), json(j), form(f), member(m) {
        if (k != Kind::Boolean) throw "a bool member needs Kind::Boolean";
    }
    consteval Field(std::string_view n, Kind k, std::string_view j, std::string_view f, clock::Time R::*m)
        : name(n), kind(k), json(j), form(f), member(m) {
        if (k != Kind::Instant) throw "a Time member needs Kind::Instant";
    }
};

// Specialise for every request record, e.g.
//   template <> struct Schema<models::Login> {
//       static constexpr std::string_view name = "Login";
//       static constexpr std::array fields{
//           Field<models::Login>{"Email", Kind::Text, "email", "email", &models::Login::Email}, ...};
//   };
template <class R>
struct Schema;

struct Input {
    std::string_view method;       // "POST"
    std::string_view contentType;  // raw header value, "" when absent
    std::string_view body;
    std::string_view rawQuery;  // undecoded query string
};

// Size and shape limits; the defaults are what the service runs with.
struct Limits {
    std::size_t formBody = 10u << 20;         // URL-encoded body bytes
    std::size_t multipartMemory = 32u << 20;  // multipart bytes held in memory
    std::size_t multipartParts = 1000;
    std::size_t partHeader = 16u << 10;  // bytes of one part's header block
    std::size_t depth = 10000;           // nesting of JSON and MessagePack values
    std::size_t treeDepth = 256;         // nesting of XML elements and YAML collections
    std::size_t xmlNodes = 100000;       // markup tags in an XML body
};

namespace detail {
using Target = std::variant<std::string*, bool*, clock::Time*>;
struct Slot {
    std::string_view name;
    Kind kind = Kind::Text;
    std::string_view json;
    std::string_view form;
    Target target;
};
struct Record {
    std::string_view name;  // for error texts, "Login"
    std::span<const Slot> slots;
};

template <class R>
auto slots(R& r) {
    constexpr const auto& fs = Schema<R>::fields;
    std::array<Slot, fs.size()> out{};
    for (std::size_t i = 0; i < fs.size(); ++i) {
        const auto& f = fs[i];
        out[i] = Slot{f.name, f.kind, f.json, f.form, std::visit([&](auto m) -> Target { return &(r.*m); }, f.member)};
    }
    return out;
}

std::optional<std::string> decode(const Input& in, const Record& rec, const Limits& lim);
std::optional<std::string> decodeJSON(std::string_view body, const Record& rec, const Limits& lim);
std::optional<std::string> decodeForm(const Input& in, const Record& rec, const Limits& lim);
std::optional<std::string> decodeMultipart(const Input& in, const Record& rec, const Limits& lim);
std::optional<std::string> decodeXML(std::string_view body, const Record& rec, const Limits& lim);
std::optional<std::string> decodeYAML(std::string_view body, const Record& rec, const Limits& lim);
std::optional<std::string> decodeMsgpack(std::string_view body, const Record& rec, const Limits& lim);
}  // namespace detail

// Decoder chosen by method and content type.
template <class R>
std::optional<std::string> decode(const Input& in, R& record, const Limits& lim = {}) {
    auto s = detail::slots(record);
    return detail::decode(in, {Schema<R>::name, s}, lim);
}

// JSON whatever the content type.
template <class R>
std::optional<std::string> decodeJSON(std::string_view body, R& record, const Limits& lim = {}) {
    auto s = detail::slots(record);
    return detail::decodeJSON(body, {Schema<R>::name, s}, lim);
}

// The single decoders, for callers that already know the format.
template <class R>
std::optional<std::string> decodeForm(const Input& in, R& record, const Limits& lim = {}) {
    auto s = detail::slots(record);
    return detail::decodeForm(in, {Schema<R>::name, s}, lim);
}
template <class R>
std::optional<std::string> decodeMultipart(const Input& in, R& record, const Limits& lim = {}) {
    auto s = detail::slots(record);
    return detail::decodeMultipart(in, {Schema<R>::name, s}, lim);
}
template <class R>
std::optional<std::string> decodeXML(std::string_view body, R& record, const Limits& lim = {}) {
    auto s = detail::slots(record);
    return detail::decodeXML(body, {Schema<R>::name, s}, lim);
}
template <class R>
std::optional<std::string> decodeYAML(std::string_view body, R& record, const Limits& lim = {}) {
    auto s = detail::slots(record);
    return detail::decodeYAML(body, {Schema<R>::name, s}, lim);
}
template <class R>
std::optional<std::string> decodeMsgpack(std::string_view body, R& record, const Limits& lim = {}) {
    auto s = detail::slots(record);
    return detail::decodeMsgpack(body, {Schema<R>::name, s}, lim);
}

// ---- lower-level pieces, also used on their own ----

// Form values by key, in arrival order per key.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Parses "k=v&k2=v2;k3" (percent-decoding, '+' as blank) and appends to out.
// Returns the error text of the first bad escape; later pairs are still read.
std::optional<std::string> parseQuery(std::string_view s, Values& out);

// A temporary file, removed when the object goes away.
class TempFile {
public:
    TempFile() = default;
    ~TempFile();
    TempFile(TempFile&& o) noexcept;
    TempFile& operator=(TempFile&& o) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Creates an empty file under $TMPDIR (or /tmp); false on failure.
    bool create();
    bool write(std::string_view data);
    const std::string& path() const { return path_; }

private:
    void release();
    std::string path_;
    std::FILE* file_ = nullptr;
};

struct FilePart {
    std::string field;  // form name
    std::string filename;
    std::string data;  // contents when held in memory
    TempFile spill;    // contents when they did not fit in memory
    std::size_t size = 0;
    bool onDisk() const { return !spill.path().empty(); }
};

struct MultipartForm {
    Values values;                // non-file parts
    std::vector<FilePart> files;  // file parts; temporary files go with the form
};

// Boundary parameter of a multipart Content-Type; empty when absent or invalid.
std::string multipartBoundary(std::string_view contentType);

// Reads a whole multipart body. File parts stay in memory while the total held
// stays within lim.multipartMemory and go to temporary files after that.
std::optional<std::string> parseMultipart(std::string_view body, std::string_view boundary, MultipartForm& out,
                                          const Limits& lim = {});

}  // namespace platform::bind
