#include <gtest/gtest.h>

#include "pkg/platform/json/writer.hpp"
#include "pkg/platform/log/log.hpp"
#include "pkg/platform/text/text.hpp"

using platform::text::ToSnakeCase;

// A run of capitals counts as one word, except that its last capital starts a new one when a
// lower-case letter follows: ABCDef gives abc_def.
TEST(ToSnakeCase, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"dateCreated", "date_created"},
        {"transactionTypeId", "transaction_type_id"},
        {"userID", "user_id"},
        {"ABCDef", "abc_def"},
        {"date_created", "date_created"},
        {"amount", "amount"},
        {"", ""},
        {"HTTPServer", "http_server"},
        {"a1B", "a1_b"},
        {"Amount", "amount"},
        {"caf\xc3\xa9Name", "caf\xc3\xa9_name"},
    };
    for (const auto& c : cases) EXPECT_EQ(ToSnakeCase(c.in), c.out) << c.in;
}

TEST(ToSnakeCase, LongHostileTextIsLinear) {
    // Only the B starts a new word, so a million characters gain one underscore.
    std::string s = "A" + std::string(1 << 20, 'a') + "Bb";
    EXPECT_EQ(ToSnakeCase(s).size(), s.size() + 1);
}

TEST(CutForLog, LongTextIsCutOnAWholeCharacter) {
    using platform::log::CutForLog;
    using platform::log::kLogTextLimit;
    const std::string fits(kLogTextLimit, 'a');
    EXPECT_EQ(CutForLog(fits), fits);

    const std::string long40k(40 * 1024, 'E');
    EXPECT_EQ(CutForLog(long40k), std::string(kLogTextLimit, 'E') + "... (cut, 40960 bytes)");

    // "é" is two bytes; one straddling the limit is left out whole.
    const std::string straddling = std::string(kLogTextLimit - 1, 'a') + "\xC3\xA9" + "tail";
    EXPECT_EQ(CutForLog(straddling),
              std::string(kLogTextLimit - 1, 'a') + "... (cut, " + std::to_string(straddling.size()) + " bytes)");
}

TEST(StoredForm, RepairsUTF8ByteForByteAndDropsNul) {
    const std::string r = "\xef\xbf\xbd";  // U+FFFD
    struct Case {
        std::string in, valid, stored;
    } cases[] = {
        {"plain", "plain", "plain"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xff", r, r},
        {"a\x80"
         "b",
         "a" + r + "b", "a" + r + "b"},                      // stray continuation byte
        {"\xc0\xaf", r + r, r + r},                          // overlong
        {"\xe0\x80\xaf", r + r + r, r + r + r},              // overlong, three bytes
        {"\xed\xa0\x80", r + r + r, r + r + r},              // UTF-16 surrogate
        {"\xf4\x90\x80\x80", r + r + r + r, r + r + r + r},  // past U+10FFFF
        {"ab\xe2\x82", "ab" + r + r, "ab" + r + r},          // cut at the end
        {"\xc3(", r + "(", r + "("},                         // cut before an ASCII byte
        {std::string("a\0b\0", 4), std::string("a\0b\0", 4), "ab"},
        {std::string("\0\xff\0", 3), std::string("\0", 1) + r + std::string("\0", 1), r},
        {std::string(3, '\0'), std::string(3, '\0'), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::text::ValidUTF8(c.in), c.valid) << testing::PrintToString(c.in);
        EXPECT_EQ(platform::text::StoredForm(c.in), c.stored) << testing::PrintToString(c.in);
        // Answers write text through the JSON writer, which has a repair of
        // its own (writing \ufffd for each byte): the stored form must mean
        // the same there, so that the answer shows what was stored.
        platform::json::Writer received, stored;
        std::string withoutNul = c.in;
        std::erase(withoutNul, '\0');
        received.string(withoutNul);
        stored.string(c.stored);
        std::string escaped = received.take();
        for (size_t at; (at = escaped.find("\\ufffd")) != std::string::npos;) escaped.replace(at, 6, r);
        EXPECT_EQ(escaped, stored.take()) << testing::PrintToString(c.in);
    }
}
