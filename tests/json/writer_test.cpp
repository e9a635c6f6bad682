/*
 * Pins the exact text the JSON writer produces, comparing whole output strings for single floats,
 * quoted strings and small documents. The float and string tables append to a fresh string for
 * each case, while the document tests drive a Writer through begin, key, value and end calls in
 * output order. Non-finite floats have two outcomes: appendFloat32 throws, but a Writer puts null
 * in the document and keeps a message to be read afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "pkg/platform/json/writer.hpp"

using platform::json::Writer;

namespace {
std::string f32(float v) {
    std::string s;
    platform::json::appendFloat32(s, v);
    return s;
}
std::string jsonQuoted(std::string_view v) {
    std::string s;
    platform::json::appendQuoted(s, v);
    return s;
}
}  // namespace

TEST(JsonWriter, Floats) {
    // 0.01f is not exact, so a hundred additions drift to just below 1. The drift must show as
    // 0.99999934 and not be rounded away.
    float hundredCents = 0;
    for (int i = 0; i < 100; ++i) hundredCents += 0.01f;
    // Expected digits are the fewest that read back as the same float, so 1234567.891f gives
    // 1234567.9. The exponent form starts below 1e-6 and at 1e21.
    struct Case {
        float v;
        const char* out;
    } cases[] = {
        {0.1f, "0.1"},
        {100.f, "100"},
        {12.3f, "12.3"},
        {-3.25f, "-3.25"},
        {0.f, "0"},
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {1.5e-10f, "1.5e-10"},
        {1e21f, "1e+21"},
        {1e20f, "100000000000000000000"},
        {1234567.891f, "1234567.9"},
        {hundredCents, "0.99999934"},
        {3.4028235e38f, "3.4028235e+38"},
        {-1e-7f, "-1e-7"},
    };
    for (const auto& c : cases) EXPECT_EQ(f32(c.v), c.out) << c.out;
    EXPECT_THROW(f32(std::numeric_limits<float>::infinity()), platform::json::NonFinite);
    EXPECT_THROW(f32(std::nanf("")), platform::json::NonFinite);
}

TEST(JsonWriter, Strings) {
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"<b>&", R"("\u003cb\u003e\u0026")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"\xff", R"("\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
        {"ab\xe2\x82", R"("ab\ufffd\ufffd")"},        // truncated at the end
        {std::string("\0", 1), R"("\u0000")"},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.out);
}

TEST(JsonWriter, CompactDocument) {
    Writer w;
    w.beginObject();
    w.key("items");
    w.beginArray();
    w.beginObject();
    w.key("a");
    // The minimum is computed because 9223372036854775808 does not fit a long long before the
    // minus applies.
    w.integer(-9223372036854775807LL - 1);
    w.endObject();
    w.null();
    w.boolean(true);
    w.endArray();
    w.key("when");
    w.time(platform::clock::Time{});
    w.key("empty");
    w.beginObject();
    w.endObject();
    w.endObject();
    EXPECT_EQ(w.str(), R"({"items":[{"a":-9223372036854775808},null,true],"when":"0001-01-01T00:00:00Z","empty":{}})");
}

TEST(JsonWriter, NonFiniteNumbersAreWrittenAsNullAndNoted) {
    Writer w;
    const std::string id = "t-1";
    w.beginArray();
    // The returned value is handed back after the first object, so the second message names a
    // field but no record.
    const auto outer = w.nameRecord({"Transaction", id});
    w.beginObject();
    w.key("amount");
    w.float32(std::nanf(""));
    w.key("fine");
    w.float32(1.5f);
    w.endObject();
    w.nameRecord(outer);
    w.beginObject();
    w.key("sum");
    w.float32(-std::numeric_limits<float>::infinity());
    w.endObject();
    w.endArray();
    EXPECT_EQ(w.str(), R"([{"amount":null,"fine":1.5},{"sum":null}])");
    EXPECT_EQ(w.nonFinite(), (std::vector<std::string>{"json: NaN written as null in field amount of Transaction t-1",
                                                       "json: -Inf written as null in field sum"}));
}
