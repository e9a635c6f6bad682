// The CSV export streamed from a large account: readers that leave or stop
// reading, against the real service with a small database pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/harness.hpp"
#include "support/streaming.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
namespace detail = harness::detail;

constexpr int kRows = 200000;
// Smaller than the number of readers that leave below: each must give its
// connection back for the later requests to get one.
constexpr int kPool = 2;

class ExportStream : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (harness::testDatabaseURL().empty()) return;
        api_ = std::make_unique<harness::RunningApi>(
            harness::startApi("exportstream", {.env = {{"DB_POOL_SIZE", std::to_string(kPool)},
                                                       {"ACCESS_LOG", "on"},
                                                       // Readers that leave may still hold their place for a
                                                       // moment; here only the connections are counted.
                                                       {"HTTP_STREAMS_PER_USER", std::to_string(2 * kPool)},
                                                       {"HTTP_STREAMS_MAX", std::to_string(2 * kPool)}}}));
        owner_ = std::make_unique<harness::SignedUp>(harness::signUp(*api_, "heavy"));
        auto w = api_->request("POST", "/v1/wallet", R"({"name":"heavy"})", owner_->auth);
        if (w.status != 200) throw std::runtime_error(w.body);
        const std::string wallet = w.json()["id"].GetString();
        const std::string gain = harness::catalogueIds(api_->databaseURL, "transactionTypes").at("gain");
        harness::insertTransactions(api_->databaseURL, wallet, gain, kRows, "'row-' || g", "'payment number ' || g",
                                    "(g % 10000) / 4.0");
    }
    static void TearDownTestSuite() {
        owner_.reset();
        api_.reset();
    }
    void SetUp() override { REQUIRE_TEST_DATABASE(); }

    static int openTransactions() { return harness::openTransactions(api_->databaseURL); }
    // A reader that asks for the export and reads nothing yet.
    static detail::Fd askExport(int receiveBuffer) {
        return harness::sendOnly(api_->port,
                                 "GET /v1/transaction/export HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                                     owner_->auth.at(0).second + "\r\nConnection: close\r\n\r\n",
                                 receiveBuffer);
    }
    static long rssKiB() { return harness::rssKiB(api_->process->pid()); }

    inline static std::unique_ptr<harness::RunningApi> api_;
    inline static std::unique_ptr<harness::SignedUp> owner_;
};

TEST_F(ExportStream, ReadersThatLeaveGiveTheirConnectionsBack) {
    for (int i = 0; i < 2 * kPool; ++i) {
        detail::Fd s = askExport(0);
        std::string got;
        harness::readUpTo(s.fd, got, 8192);
        ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 300);
        ASSERT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
        // Closed with unread bytes: the service's next write fails.
    }
    // Each export stopped, rolled back and gave its connection back to the pool.
    EXPECT_TRUE(harness::eventually([] { return openTransactions() == 0; }));
    auto listing = api_->request("GET", "/v1/wallet", "", owner_->auth);
    EXPECT_EQ(listing.status, 200) << listing.body;
    auto some = api_->request("GET", "/v1/transaction/export?to=2024-01-01T01:00:00Z", "", owner_->auth);
    ASSERT_EQ(some.status, 200) << some.body;
    EXPECT_EQ(std::count(some.body.begin(), some.body.end(), '\n'), 1 + 59);
    // The access log counts the body bytes a streamed answer sent. Its line
    // is written once the answer has gone out, so it may come a bit later.
    std::string last;
    harness::eventually([&] {
        std::istringstream log(api_->process->stdoutText());
        for (std::string line; std::getline(log, line);)
            if (line.find(" GET /v1/transaction/export 200 ") != std::string::npos) last = line;
        return !last.empty();
    });
    EXPECT_NE(last.find(" 200 " + std::to_string(some.body.size()) + " "), std::string::npos) << last;
}

TEST_F(ExportStream, AReaderThatStopsReadingHoldsTheExportBack) {
    const long before = rssKiB();
    detail::Fd s = askExport(4096);
    std::string got;
    harness::readUpTo(s.fd, got, 1);
    ASSERT_FALSE(got.empty());
    // While nothing is read the service's memory stays where it was; had it
    // gathered the rows, it would grow by about the size of the export.
    long peak = before;
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(50ms);
        peak = std::max(peak, rssKiB());
    }
    // The export waits with its transaction open: it has not read all rows.
    EXPECT_EQ(openTransactions(), 1);

    harness::readUpTo(s.fd, got, size_t{1} << 30);
    const harness::HttpResponse r = harness::parseHttpResponse(got);  // complete, final chunk and all
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1 + kRows);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (The sanitizers' allocators hold freed memory back for a while, and
    // the thread sanitizer adds shadow memory, so the resident size says
    // nothing of what the service keeps there.)
    EXPECT_LT((peak - before) * 1024, static_cast<long>(r.body.size() / 4))
        << "grew " << peak - before << " KiB for an export of " << r.body.size() / 1024 << " KiB";
#endif
}

TEST_F(ExportStream, ADatabaseFailureAfterTheFirstBytesCutsTheBody) {
    detail::Fd s = askExport(4096);
    std::string got;
    harness::readUpTo(s.fd, got, 12);
    ASSERT_EQ(got, "HTTP/1.1 200");
    // The export's session dies while it waits for the reader (or reads
    // its next batch, until the socket buffers are full).
    ASSERT_TRUE(harness::eventually([] { return openTransactions() == 1; }));
    ASSERT_EQ(harness::terminateOpenTransactions(api_->databaseURL), 1u);

    harness::readUpTo(s.fd, got, size_t{1} << 30);
    EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos) << "the body ended as if complete";
    EXPECT_THROW(harness::parseHttpResponse(got), std::runtime_error);
    std::string log;
    size_t faults = 0;
    harness::eventually([&] {
        log = api_->process->stdoutText() + api_->process->stderrText();
        faults = 0;
        for (size_t at = log.find("fault serving GET /v1/transaction/export"); at != std::string::npos;
             at = log.find("fault serving GET /v1/transaction/export", at + 1))
            ++faults;
        return faults != 0;
    });
    EXPECT_EQ(faults, 1u) << log;
    // The pool replaced the connection it lost.
    auto some = api_->request("GET", "/v1/transaction/export?to=2024-01-01T00:10:00Z", "", owner_->auth);
    ASSERT_EQ(some.status, 200) << some.body;
    EXPECT_EQ(std::count(some.body.begin(), some.body.end(), '\n'), 1 + 9);
}

}  // namespace
