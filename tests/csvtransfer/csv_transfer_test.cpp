// CSV export and import of transactions over HTTP against the real service
// and a fresh database.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/platform/csv/csv.hpp"
#include "support/harness.hpp"
#include "support/suite.hpp"

namespace {

using harness::jsonQuote;

using Caller = harness::SignedUp;

// GoogleTest calls SetUpTestSuite once before the first test, so the tests share what start()
// brings up. They stay independent by using different user names and by filtering their row checks
// by wallet id; a new test should do the same.
class CsvTransfer : public harness::ApiSuite {
protected:
    static void SetUpTestSuite() { start("csvtransfer"); }

    // `wait` bounds the wait for the answer; a file of the largest size
    // takes a while in the sanitizer builds.
    static harness::HttpResponse import(const Caller& c, const std::string& walletId, const std::string& csv,
                                        harness::Millis wait = harness::Millis(10000)) {
        // A copy, because the caller's headers are const and are used again for other requests.
        harness::Headers h = c.auth;
        h.emplace_back("Content-Type", "text/csv");
        // The wallet id goes into the query string unescaped, so pass one that needs no escaping.
        // The CSV is sent byte for byte, NULs and broken UTF-8 included.
        return harness::http(api().port, "POST", "/v1/transaction/import?walletId=" + walletId, csv, h, wait);
    }
    // date|type|amount|description of a wallet's rows, sorted.
    static std::vector<std::string> contents(const std::string& walletId) {
        // Dates are rendered in UTC so that the session's time zone cannot change the text. The
        // coalesce calls are needed because || with a NULL yields NULL and would blank the whole
        // line; as a result a NULL amount reads as 0 and a NULL description as empty. The date
        // comes first in a fixed width, so sorting by the text sorts by time.
        auto rows =
            sql("SELECT to_char(t.transaction_date AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') || '|' || "
                "tt.type || '|' || coalesce(t.amount, 0)::text || '|' || coalesce(t.description, '') "
                "FROM transactions t JOIN \"transactionTypes\" tt ON tt.id = t.transaction_type_id "
                "WHERE t.wallet_id = '" +
                walletId + "' ORDER BY 1");
        std::vector<std::string> out;
        for (size_t i = 0; i < rows.size(); ++i) out.push_back(rows.at(i, 0));
        return out;
    }
};

TEST_F(CsvTransfer, ImportStoresEveryRowAndSkipsKnownExternalIds) {
    auto a = user("importer");
    const std::string w = wallet(a, "w");
    // The columns stand in an unusual order with an unknown one among them, so they must be found
    // by header name. The quoted cells hold a comma, doubled quotes and a line break, the third
    // row has no external id, and the fourth repeats bank-2 within the same file.
    const std::string file =
        "amount,ignored,date,type,description,externalId\r\n"
        "12.345,x,2024-01-10T12:00:00Z,expense,\"Rent, \"\"March\"\"\",bank-1\r\n"
        "100,,2024-01-11T00:00:00+02:00,gain,\"two\nlines\",bank-2\r\n"
        "0.5,,2024-02-01T00:00:00Z,gain,,\r\n"
        "1,,2024-02-02T00:00:00Z,gain,again,bank-2\r\n"
        "\r\n";
    auto first = import(a, w, file);
    ASSERT_EQ(first.status, 200) << first.body;
    // Four rows: bank-1, the first bank-2 and the row without an id are stored, the repeated
    // bank-2 is skipped. The blank last line counts as neither.
    EXPECT_EQ(first.body, R"({"imported":3,"skipped":1})");
    // 12.345 is stored as 12.35, and midnight at +02:00 becomes 22:00 UTC of the day before.
    EXPECT_EQ(contents(w), (std::vector<std::string>{
                               "2024-01-10 12:00:00.000000|expense|12.35|Rent, \"March\"",
                               "2024-01-10 22:00:00.000000|gain|100|two\nlines",
                               "2024-02-01 00:00:00.000000|gain|0.5|",
                           }));
    // Again: the rows with a known external id are skipped, the other one
    // is stored a second time.
    auto again = import(a, w, file);
    // Skipped are bank-1 and both bank-2 rows. A row without an external id cannot be recognised,
    // so it is stored once more and the wallet holds 3 + 1 = 4 rows.
    EXPECT_EQ(again.body, R"({"imported":1,"skipped":3})");
    EXPECT_EQ(count("SELECT count(*) FROM transactions WHERE wallet_id = '" + w + "'"), 4);
    // Another wallet has external ids of its own.
    const std::string other = wallet(a, "other");
    // The same counts as the first import, although these ids are already known in the first
    // wallet.
    EXPECT_EQ(import(a, other, file).body, R"({"imported":3,"skipped":1})");
}

TEST_F(CsvTransfer, ImportRefusesAndStoresNothing) {
    auto a = user("refused");
    auto b = user("stranger");
    const std::string w = wallet(a, "w");
    // Another user's wallet and an empty id get this same body, so the answer does not tell a
    // stranger that the wallet exists.
    const std::string notFound = R"({"errorCode":"404501","message":"Wallet not found","statusCode":404})";
    const std::string good = "date,type,amount\r\n2024-01-10T12:00:00Z,gain,1\r\n";
    EXPECT_EQ(import(b, w, good).body, notFound);
    EXPECT_EQ(import(a, "", good).body, notFound);
    EXPECT_EQ(import(a, "no-such-wallet", good).status, 404);

    const std::string head = R"({"errorCode":"400501","message":"Invalid import","statusCode":400,"rows":)";
    const struct {
        // Row 0 stands for the header line; data rows count from 1. In the last case row 1 is good
        // and each later row has one fault: a date without a time, a type in the wrong case, an
        // amount too large, a missing field and an open quote. One answer lists them all, so
        // reading goes on after a bad row.
        std::string csv, rows;
    } cases[] = {
        {"", R"([{"row":0,"error":"no header line"}])"},
        {"date,type\r\n2024-01-10T12:00:00Z,gain\r\n",
         R"([{"row":0,"error":"the header line names no amount column"}])"},
        {"date,type,amount\r\n"
         "2024-01-10T12:00:00Z,gain,1\r\n"
         "2024-01-10,gain,1\r\n"
         "2024-01-10T12:00:00Z,Gain,1\r\n"
         "2024-01-10T12:00:00Z,gain,1e39\r\n"
         "2024-01-10T12:00:00Z,gain\r\n"
         "2024-01-10T12:00:00Z,gain,\"1\r\n",
         R"([{"row":2,"error":"invalid date"},{"row":3,"error":"invalid type"},{"row":4,"error":"Invalid amount"},)"
         R"({"row":5,"error":"expected 3 fields, found 2"},{"row":6,"error":"unterminated quoted field"}])"},
    };
    for (const auto& c : cases) {
        auto r = import(a, w, c.csv);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, head + c.rows + "}") << c.csv;
    }
    // At most 100 row errors are listed.
    std::string many = "date,type,amount\r\n";
    for (int i = 0; i < 150; ++i) many += "bad,gain,1\r\n";
    auto r = import(a, w, many);
    ASSERT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["rows"].Size(), 100u);
    // The list holds the first hundred faults in file order, so its last entry is row 100 of the
    // 150.
    EXPECT_EQ(r.json()["rows"][99]["row"].GetInt(), 100);
    // Covers every attempt above, including the file whose first row was good: one bad row keeps
    // the whole file out.
    EXPECT_EQ(count("SELECT count(*) FROM transactions WHERE wallet_id = '" + w + "'"), 0);
}

TEST_F(CsvTransfer, ImportReadsOnlyAmountsWrittenAsNumbers) {
    auto a = user("amounts");
    const std::string w = wallet(a, "w");
    const std::string head = R"({"errorCode":"400501","message":"Invalid import","statusCode":400,"rows":)";
    // Each unreadable amount alone: a row error, nothing stored (never 0).
    for (const std::string cell :
         {"abc", "12 EUR", "$5", "\"1,5\"", " 12 ", "12 ", "", "-", ".", "1e", "nan", "inf", "0x10", "1.2.3", "1e39"}) {
        // Each cell gets a file of its own, so that one refusal cannot hide another cell being
        // accepted. "1,5" carries its CSV quotes so that the comma reaches the amount check;
        // without them the row would fail for having four fields.
        auto r = import(a, w, "date,type,amount\r\n2024-01-10T12:00:00Z,gain," + cell + "\r\n");
        EXPECT_EQ(r.body, head + R"([{"row":1,"error":"Invalid amount"}]})") << "[" << cell << "]";
    }
    EXPECT_EQ(count("SELECT count(*) FROM transactions WHERE wallet_id = '" + w + "'"), 0);

    // A sign, a missing digit on either side of the point, an exponent and zero are all accepted.
    // The dates rise by a day per row, so contents(), which sorts by date, returns the amounts in
    // file order.
    auto ok = import(a, w,
                     "date,type,amount\r\n"
                     "2024-01-10T00:00:00Z,gain,12.345\r\n"
                     "2024-01-11T00:00:00Z,gain,-3\r\n"
                     "2024-01-12T00:00:00Z,gain,+2\r\n"
                     "2024-01-13T00:00:00Z,gain,.5\r\n"
                     "2024-01-14T00:00:00Z,gain,7.\r\n"
                     "2024-01-15T00:00:00Z,gain,1E2\r\n"
                     "2024-01-16T00:00:00Z,gain,0\r\n");
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body, R"({"imported":7,"skipped":0})");
    std::vector<std::string> amounts;
    // Cuts out the text between "|gain|" (six characters) and the last bar. In "2024-01-10
    // 00:00:00.000000|gain|12.35|" the marker is at 26 and the last bar at 37, so 37 - 26 - 6 = 5
    // characters are taken. This relies on the descriptions being empty, as a bar in one would
    // move the end.
    for (const auto& row : contents(w))
        amounts.push_back(row.substr(row.find("|gain|") + 6, row.rfind('|') - row.find("|gain|") - 6));
    EXPECT_EQ(amounts, (std::vector<std::string>{"12.35", "-3", "2", "0.5", "7", "100", "0"}));
}

TEST_F(CsvTransfer, ImportKeepsTextAsEveryRouteDoesAndCountsNoBlankLine) {
    auto a = user("texts");
    const std::string w = wallet(a, "w");
    // Built with a length because a NUL inside a plain literal would end the text there when it is
    // appended.
    const std::string nul(1, '\0');
    auto r = import(a, w,
                    "date,type,amount,description,externalId\r\n"
                    "2024-01-10T00:00:00Z,gain,1,a" +
                        nul + "b\xff,x" + nul +
                        "\r\n"
                        "\r\n"
                        "2024-01-11T00:00:00Z,gain,2,again,x\r\n");
    ASSERT_EQ(r.status, 200) << r.body;
    // The second row's external id is the first one's once the NUL is gone.
    EXPECT_EQ(r.body, R"({"imported":1,"skipped":1})");
    // The NUL between a and b is gone and the stray byte 0xff has become U+FFFD.
    EXPECT_EQ(contents(w), (std::vector<std::string>{"2024-01-10 00:00:00.000000|gain|1|ab\xef\xbf\xbd"}));
    EXPECT_EQ(count("SELECT count(*) FROM import_external_ids WHERE wallet_id = '" + w + "' AND external_id = 'x'"), 1);

    // Rows are numbered where they stand, blank lines included.
    auto numbered = import(a, w, "date,type,amount\r\n\r\n\r\n2024-01-10T00:00:00Z,gain,x\r\n");
    // The two blank lines take numbers 1 and 2, so the bad amount is reported as row 3.
    EXPECT_EQ(
        numbered.body,
        R"({"errorCode":"400501","message":"Invalid import","statusCode":400,"rows":[{"row":3,"error":"Invalid amount"}]})");

    // The row limit counts rows, not lines.
    std::string full = "date,type,amount\n";
    // Every row is followed by a blank line: 100000 rows on 200000 lines. A limit that counted
    // lines would refuse this file.
    for (size_t i = 0; i < 100000; ++i) full += "2024-01-10T00:00:00Z,gain,1\n\n";
    // A wallet of its own keeps the rows stored earlier in this test out of the final count.
    const std::string big = wallet(a, "big");
    auto all = import(a, big, full, harness::Millis(300000));
    ASSERT_EQ(all.status, 200) << all.body.substr(0, 300);
    EXPECT_EQ(all.body, R"({"imported":100000,"skipped":0})");
    // The extra row is number 200001 by position but the 100001st real row, which is what breaks
    // the limit.
    auto over = import(a, big, full + "2024-01-10T00:00:00Z,gain,1\n", harness::Millis(300000));
    EXPECT_EQ(over.body, R"({"errorCode":"400501","message":"Invalid import","statusCode":400,"rows":)"
                         R"([{"row":200001,"error":"more than 100000 rows"}]})");
    // Still the rows of the first file: the refused one added nothing, although its first 100000
    // rows were good.
    EXPECT_EQ(count("SELECT count(*) FROM transactions WHERE wallet_id = '" + big + "'"), 100000);
}

TEST_F(CsvTransfer, ExportReadsBackAndDefusesFormulas) {
    auto a = user("exporter");
    auto b = user("bystander");
    // The wallet name is itself a formula, because the export writes it in a column too.
    const std::string w = wallet(a, "=HYPERLINK(\"x\")");
    const std::string theirs = wallet(b, "theirs");
    // The first seven each open with a character the export has to guard. "'=already" starts with
    // the guard itself: it must gain a second quote, or an import that takes one quote off would
    // turn it into "=already". The last three need no guard.
    const std::vector<std::string> descriptions = {
        "=SUM(A1:A9)", "+1", "-2", "@cmd", "\tTab", "\rCR", "'=already", "plain, with \"quotes\"", "two\r\nlines", "",
    };
    auto add = [&](const Caller& c, const std::string& wid, const std::string& date, const std::string& type,
                   const std::string& amount, const std::string& d) {
        auto r = api().request("POST", "/v1/transaction",
                               "{\"walletId\":" + jsonQuote(wid) + ",\"transactionTypeId\":" + jsonQuote(typeId(type)) +
                                   ",\"transactionDate\":" + jsonQuote(date) + ",\"amount\":" + jsonQuote(amount) +
                                   ",\"description\":" + jsonQuote(d) + "}",
                               c.auth);
        // Throws because an ASSERT inside the lambda would leave just the lambda, and the test
        // would go on with a row missing.
        if (r.status != 200) throw std::runtime_error(r.body);
    };
    // Row i falls on day 10 + i at 10:00:00.123456 UTC with amount 0.1 * (i + 1), and the types
    // alternate. The range check further down depends on these times.
    for (size_t i = 0; i < descriptions.size(); ++i)
        add(a, w, "2024-01-" + std::to_string(10 + i) + "T12:00:00.123456+02:00", i % 2 ? "expense" : "gain",
            std::to_string(0.1 * static_cast<double>(i + 1)), descriptions[i]);
    // This row must not turn up in the first user's export; the wallet check on each record and
    // the final list would both show it.
    add(b, theirs, "2024-01-10T00:00:00Z", "gain", "999", "not yours");

    auto r = api().request("GET", "/v1/transaction/export", "", a.auth);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"transactions.csv\"");
    platform::csv::Reader reader(r.body);
    std::vector<std::string> fields;
    // Takes the header record off, so that the loop below sees data rows alone.
    ASSERT_EQ(reader.next(fields), platform::csv::Reader::Status::record);
    EXPECT_EQ(fields, (std::vector<std::string>{"id", "date", "walletId", "wallet", "type", "amount", "description",
                                                "subscriptionId"}));
    std::vector<std::string> seen;
    while (reader.next(fields) == platform::csv::Reader::Status::record) {
        // An ASSERT, since the lines below index up to fields[7].
        ASSERT_EQ(fields.size(), 8u);
        EXPECT_EQ(fields[2], w);
        EXPECT_EQ(fields[3], "'=HYPERLINK(\"x\")");
        EXPECT_EQ(fields[1].back(), 'Z') << fields[1];
        EXPECT_EQ(fields[7], "");
        seen.push_back(fields[6]);
        if (fields[6] == "'-2") {
            EXPECT_EQ(fields[5], "0.3");  // 0.1 * 3 in single precision, written shortest
        }
    }
    // Both lists are sorted before they are compared, so the test does not depend on the order of
    // the exported rows.
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> want = {"'=SUM(A1:A9)", "'+1",   "'-2",        "'@cmd",
                                     "'\tTab",       "'\rCR", "''=already", "plain, with \"quotes\"",
                                     "two\r\nlines", ""};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);

    // Into another wallet: the same dates, types, amounts and descriptions.
    const std::string copy = wallet(a, "copy");
    // The export goes back in unchanged. Its walletId column still names the first wallet, yet the
    // rows land in the one given in the query.
    auto in = import(a, copy, r.body);
    ASSERT_EQ(in.status, 200) << in.body;
    EXPECT_EQ(in.body, R"({"imported":10,"skipped":0})");
    // Equal contents show that the guarding quotes were taken off again, and that microseconds and
    // amounts survived the trip.
    EXPECT_EQ(contents(copy), contents(w));

    // The range and the wallet narrow it.
    auto some = api().request(
        "GET", "/v1/transaction/export?walletId=" + w + "&from=2024-01-12T00:00:00Z&to=2024-01-14T10:00:00Z", "",
        a.auth);
    ASSERT_EQ(some.status, 200);
    // Days 12 and 13 fall inside; day 14 is at 10:00:00.123456, just past the upper bound. That
    // makes the header and two rows. Counting line feeds works here because neither description
    // ("-2" and "@cmd") contains one.
    EXPECT_EQ(std::count(some.body.begin(), some.body.end(), '\n'), 1 + 2) << some.body;
    auto none = api().request("GET", "/v1/transaction/export?walletId=" + theirs, "", a.auth);
    // Another user's wallet yields an empty export with just its header line, unlike the import,
    // which answers that the wallet was not found.
    EXPECT_EQ(none.body, "id,date,walletId,wallet,type,amount,description,subscriptionId\r\n");
    // A bound that cannot be read is refused rather than ignored, which would export more than was
    // asked for.
    EXPECT_EQ(api().request("GET", "/v1/transaction/export?from=soon", "", a.auth).status, 400);
    EXPECT_EQ(api().request("GET", "/v1/transaction/export", "").status, 401);
}

}  // namespace
