/*
 * Checks two text helpers against exact output: one turns camel case names into snake case, the
 * other shortens long text for the log.
 */
#include <gtest/gtest.h>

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
    // Text of exactly the limit is left whole.
    const std::string fits(kLogTextLimit, 'a');
    EXPECT_EQ(CutForLog(fits), fits);

    const std::string long40k(40 * 1024, 'E');
    EXPECT_EQ(CutForLog(long40k), std::string(kLogTextLimit, 'E') + "... (cut, 40960 bytes)");

    // "é" is two bytes; one straddling the limit is left out whole.
    const std::string straddling = std::string(kLogTextLimit - 1, 'a') + "\xC3\xA9" + "tail";
    // The note gives the size before the cut, here the limit plus 5 bytes.
    EXPECT_EQ(CutForLog(straddling), std::string(kLogTextLimit - 1, 'a') + "... (cut, " +
                                         std::to_string(straddling.size()) + " bytes)");
}
