// The CSV reader and writer on their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/platform/csv/csv.hpp"

namespace {

using platform::csv::Reader;
using Records = std::vector<std::vector<std::string>>;

// Every record of `text`; `error` gets the reader's message, and `errorLine`
// the line it blamed, when it stopped on a fault.
Records readAll(const std::string& text, std::string* error = nullptr, size_t* errorLine = nullptr) {
    Reader r(text);
    Records out;
    std::vector<std::string> fields;
    Reader::Status st;
    while ((st = r.next(fields)) == Reader::Status::record) out.push_back(fields);
    if (st == Reader::Status::error) {
        if (error) *error = r.message();
        if (errorLine) *errorLine = r.line();
        EXPECT_EQ(r.next(fields), Reader::Status::error) << "a fault must stick";
    }
    return out;
}

TEST(CsvReader, ReadsWhatWritersProduce) {
    const struct {
        std::string text;
        Records want;
    } cases[] = {
        {"", {}},
        {"a,b,c", {{"a", "b", "c"}}},
        {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
        {"a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
        {"a,,\r\n", {{"a", "", ""}}},
        {"\r\nx\r\n", {{""}, {"x"}}},
        {"\"q,1\",\"say \"\"hi\"\"\",\"\"\r\n", {{"q,1", "say \"hi\"", ""}}},
        {"\"two\r\nlines\",z\n", {{"two\r\nlines", "z"}}},
        {"\xEF\xBB\xBF"
         "date,type\r\n",
         {{"date", "type"}}},
        {" a , b ", {{" a ", " b "}}},
    };
    for (const auto& c : cases) EXPECT_EQ(readAll(c.text), c.want) << c.text;
}

TEST(CsvReader, RefusesMalformedTextAndNamesItsLine) {
    const struct {
        std::string text;
        size_t records;  // read before the fault
        size_t line;
    } cases[] = {
        {"a,b\r\n\"open,c\r\n", 1, 2},
        {"a\r\n\"x\"y,1\r\n", 1, 2},
        {"a\"b,c\r\n", 0, 1},
        {"a\rb\r\n", 0, 1},
        {"\"multi\nline\",1\r\nbad\"\r\n", 1, 3},
    };
    for (const auto& c : cases) {
        std::string error;
        size_t line = 0;
        EXPECT_EQ(readAll(c.text, &error, &line).size(), c.records) << c.text;
        EXPECT_FALSE(error.empty()) << c.text;
        EXPECT_EQ(line, c.line) << c.text;
    }
}

TEST(CsvWriter, QuotesOnlyWhatNeedsItAndReadsBack) {
    const std::vector<std::string> cells = {"plain", "", "a,b", "say \"x\"", "cr\rlf\n", " spaced "};
    std::string out;
    std::vector<std::string_view> views(cells.begin(), cells.end());
    platform::csv::appendRecord(out, views);
    EXPECT_EQ(out, "plain,,\"a,b\",\"say \"\"x\"\"\",\"cr\rlf\n\", spaced \r\n");
    EXPECT_EQ(readAll(out), Records{cells});

    // A first cell that itself opens with a byte order mark must survive
    // the reader's skipping of the text's own mark.
    out.clear();
    platform::csv::appendRecord(out, {"\xEF\xBB\xBF"
                                      "x",
                                      "y"});
    EXPECT_EQ(readAll(out), (Records{{"\xEF\xBB\xBF"
                                      "x",
                                      "y"}}));
}

}  // namespace
