/*
 * Checks the dotenv parser on in-memory text and the loader on real files. The table test hands
 * each text to parse and compares the whole result, either ordered name and value pairs or a
 * rejection. The loader tests write a file into a directory of their own, call load and read the
 * outcome back from the process environment. That environment outlives a single test, so the
 * fixture clears the variables it knows before and after each one.
 */
#include "pkg/platform/dotenv/dotenv.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A want of nullopt means the whole text is refused, while an empty Pairs means it is accepted and
// defines nothing. Pairs compare in order, so a row also fixes the position of each name.
struct Case {
    const char* name;
    std::string text;
    std::optional<Pairs> want;
};

// A redefined name keeps its first position and takes its last value: A=1, B=$A, A=2, C=$A,
// A=${A}3 gives A=23, B=1, C=2. In the expansion row $A_B reads as the one name A_B, hence empty,
// and $PATH$HOME is empty because parse does not consult the environment.
std::vector<Case> cases() {
    // The limit rows count bytes without the newline: 2 + 65533 = 65535 passes, 2 + 65534 = 65536
    // is refused. The byte order mark stands in a literal of its own because a hex escape would
    // otherwise swallow the A after it.
    return {
        {"plain and colon separators", "A=1\nB = two words \nC: x\nURL=postgres://h:1/d?x=y\nD:e=f\nE=:g\n",
         Pairs{{"A", "1"}, {"B", "two words"}, {"C", "x"}, {"URL", "postgres://h:1/d?x=y"}, {"D", "e=f"}, {"E", ":g"}}},
        {"export keyword only as a word", "export A=1\n  export\tB=2\nexporter=3\nexport=4\nexport C: 5\n",
         Pairs{{"A", "1"}, {"B", "2"}, {"exporter", "3"}, {"export", "4"}, {"C", "5"}}},
        {"ignored lines and comments",
         "# top\n\n  \t \n   # indented\nA=1 # trailing\nB=x#y\nC='a # b' # c\nD=\"a # b\"\nE=it's # c\n",
         Pairs{{"A", "1"}, {"B", "x"}, {"C", "a # b"}, {"D", "a # b"}, {"E", "it's"}}},
        {"single quotes are literal", "X=1\nA='$X ${X} \\n \\$'\nB=' padded '\n",
         Pairs{{"X", "1"}, {"A", "$X ${X} \\n \\$"}, {"B", " padded "}}},
        {"double quote escapes", "X=1\nA=\"l1\\nl2\\r\\t\\\\q\\\"\\$X\"\nB=\"$X\\\\$X\"\n",
         Pairs{{"X", "1"}, {"A", "l1\nl2\rt\\q\"$X"}, {"B", "1\\1"}}},
        {"unquoted backslashes stay, except before a dollar", "X=1\nA=a\\b\\$X\\\n",
         Pairs{{"X", "1"}, {"A", "a\\b$X\\"}}},
        {"quotes that do not enclose the whole value", "A=\"abc\nB=\"a\" \"b\"\nC='x'y\n",
         Pairs{{"A", "\"abc"}, {"B", "\"a\" \"b\""}, {"C", "'x'y"}}},
        {"expansion from earlier lines only",
         "A=x\nB=${A}y\nC=$A-$A\nD=${LATER}z\nE=\"$A\"\nF=$A_B\nP=$PATH$HOME\nLATER=1\n",
         Pairs{{"A", "x"}, {"B", "xy"}, {"C", "x-x"}, {"D", "z"}, {"E", "x"}, {"F", ""}, {"P", ""}, {"LATER", "1"}}},
        {"dollars that name nothing stay", "A=$ ${} $lower ${A-} ${B\n", Pairs{{"A", "$ ${} $lower ${A-} ${B"}}},
        {"redefinition: last value wins, expansion sees the latest earlier one", "A=1\nB=$A\nA=2\nC=$A\nA=${A}3\n",
         Pairs{{"A", "23"}, {"B", "1"}, {"C", "2"}}},
        {"empty values and empty keys", "A=\nB=''\nC=\"\"\n=1\n : 2\n", Pairs{{"A", ""}, {"B", ""}, {"C", ""}}},
        {"CRLF line ends and a byte order mark",
         "\xEF\xBB\xBF"
         "A=1\r\nB=\"x\"\r\n\r\n# c\r\nC='y' \r\n",
         Pairs{{"A", "1"}, {"B", "x"}, {"C", "y"}}},
        {"empty file", "", Pairs{}},
        {"a line without separator rejects the file", "A=1\nJUSTTEXT\nB=2\n", std::nullopt},
        {"a comment before the separator leaves no separator", "A # x=1\n", std::nullopt},
        {"last line without newline still checked", "A=1\nexport B", std::nullopt},
        {"line just under the limit", "A=" + std::string(65536 - 3, 'v') + "\n",
         Pairs{{"A", std::string(65536 - 3, 'v')}}},
        {"line of 64 KiB rejects the file", "A=1\nB=" + std::string(65536 - 2, 'v') + "\n", std::nullopt},
        {"long comment line counts too", "A=1\n#" + std::string(70000, 'c'), std::nullopt},
    };
}

TEST(DotenvParse, Table) {
    for (const auto& c : cases()) {
        // Names the row in a failure message, since the loop goes on after a mismatch.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::dotenv::parse(c.text), c.want);
    }
}

class DotenvLoad : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("dotenv_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        // A variable left over from outside would be kept by load and hide what the file sets.
        for (const char* n : kNames) ::unsetenv(n);
    }
    void TearDown() override {
        for (const char* n : kNames) ::unsetenv(n);
        std::filesystem::remove_all(dir_);
    }
    // Replaces the previous .env of the test. The temporary stream is destroyed at the end of its
    // statement, so the text is flushed and closed before load opens the path.
    std::string write(const std::string& text) {
        const auto p = dir_ / ".env";
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    static const char* get(const char* n) { return std::getenv(n); }

    // A variable that a test sets or loads must be listed here, or it leaks into the tests after
    // it.
    static constexpr const char* kNames[] = {"DOTENV_T_EMPTY", "DOTENV_T_SET", "DOTENV_T_NEW", "DOTENV_T_TWICE",
                                             "DOTENV_T_REF"};
    std::filesystem::path dir_;
};

TEST_F(DotenvLoad, AddsOnlyAbsentVariables) {
    ::setenv("DOTENV_T_EMPTY", "", 1);
    ::setenv("DOTENV_T_SET", "outer", 1);
    platform::dotenv::load(
        write("DOTENV_T_EMPTY=x\nDOTENV_T_SET=y\nDOTENV_T_NEW=z\n"
              "DOTENV_T_TWICE=1\nDOTENV_T_TWICE=2\n"
              "DOTENV_T_REF=$DOTENV_T_SET\n"));
    // Set but empty still counts as present, so the file's x must not replace it.
    ASSERT_NE(get("DOTENV_T_EMPTY"), nullptr);
    EXPECT_STREQ(get("DOTENV_T_EMPTY"), "");
    EXPECT_STREQ(get("DOTENV_T_SET"), "outer");
    EXPECT_STREQ(get("DOTENV_T_NEW"), "z");
    // The file's own first definition does not count as already present; the last one wins.
    EXPECT_STREQ(get("DOTENV_T_TWICE"), "2");
    // Expansion takes the file's value even where the environment keeps its own.
    EXPECT_STREQ(get("DOTENV_T_REF"), "y");
}

TEST_F(DotenvLoad, RejectedMissingOrUnreadableFileSetsNothing) {
    // The first line is valid by itself, yet the bad second line keeps it from being set.
    platform::dotenv::load(write("DOTENV_T_NEW=z\nnot a definition\n"));
    EXPECT_EQ(get("DOTENV_T_NEW"), nullptr);
    platform::dotenv::load((dir_ / "absent.env").string());
    platform::dotenv::load(dir_.string());  // a directory cannot be read as a file
    // Nobody writes to this pipe: opening it must not wait for a writer.
    const auto fifo = dir_ / "fifo.env";
    // Without a real pipe the next load would only repeat the missing file case.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    platform::dotenv::load(fifo.string());
    EXPECT_EQ(get("DOTENV_T_NEW"), nullptr);
}

TEST_F(DotenvLoad, ValueWithNulIsLeftOut) {
    // The s suffix keeps the bytes after the NUL; a plain literal would end the text at a.
    platform::dotenv::load(write("DOTENV_T_NEW=a\0b\nDOTENV_T_SET=ok\n"s));
    // The variable is absent altogether, not cut short to a, and the line after it still loads.
    EXPECT_EQ(get("DOTENV_T_NEW"), nullptr);
    EXPECT_STREQ(get("DOTENV_T_SET"), "ok");
}

}  // namespace
