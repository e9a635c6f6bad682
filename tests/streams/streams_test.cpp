// Lists longer than one batch, written as they are read: the same bytes as
// the whole answers, places per caller and in all for the answers that keep
// a connection while they are read, readers cut for being too slow, and a
// failure after the first bytes that cuts the answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "support/harness.hpp"
#include "support/streaming.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
namespace detail = harness::detail;

// More than two batches of rows.
constexpr int kRows = 2500;
// Enough that its answer (about 10 MB) cannot hide in socket buffers.
constexpr int kHeavyRows = 20000;
// The receive buffer that a reader which reads nothing yet asks for.
constexpr int kReaderBuffer = 4096;

// Rows enough that an answer over them cannot fit in what the kernel holds
// between the service and a reader that takes nothing: the service's send
// buffer, which grows up to tcp_wmem's largest size since the service sets
// none, and the reader's receive buffer as the kernel granted it. Every row
// of a list or an export carries at least its wallet's id (36 characters),
// its own id and its date, so 64 bytes is a floor; twice the sum leaves
// room for what the service itself holds of one batch.
int rowsBeyondSocketBuffers() {
    long sendMax = 4L << 20;
    std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
    long low = 0, initial = 0, high = 0;
    if (wmem >> low >> initial >> high) sendMax = std::max(sendMax, high);
    int received = 0;
    {
        detail::Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int asked = kReaderBuffer;
        ::setsockopt(probe.fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
        socklen_t len = sizeof received;
        if (::getsockopt(probe.fd, SOL_SOCKET, SO_RCVBUF, &received, &len) != 0) received = 1 << 20;
    }
    constexpr long kRowFloor = 64;
    return static_cast<int>(std::max<long>(kHeavyRows, 2 * (sendMax + received) / kRowFloor));
}

class Streams : public testing::Test {
protected:
    void SetUp() override { REQUIRE_TEST_DATABASE(); }

    void start(harness::Env env) {
        api_ = std::make_unique<harness::RunningApi>(harness::startApi("streams", {.env = env}));
    }

    harness::SqlRows sql(const std::string& statement) const { return harness::querySql(api_->databaseURL, statement); }

    // A user with one wallet holding `rows` transactions.
    harness::SignedUp userWithRows(const std::string& name, int rows) {
        harness::SignedUp u = harness::signUp(*api_, name);
        auto w = api_->request("POST", "/v1/wallet", R"({"name":"main"})", u.auth);
        if (w.status != 200) throw std::runtime_error(w.body);
        const std::string wallet = w.json()["id"].GetString();
        const std::string gain = harness::catalogueIds(api_->databaseURL, "transactionTypes").at("gain");
        harness::insertTransactions(api_->databaseURL, wallet, gain, rows, "'" + name + "-' || lpad(g::text, 6, '0')",
                                    "'row \"' || g || '\" é'", "(g % 1000) / 8.0");
        return u;
    }

    int openTransactions() const { return harness::openTransactions(api_->databaseURL); }

    // A reader with a small receive buffer that asks `path` and reads
    // nothing yet.
    detail::Fd ask(const std::string& path, const harness::SignedUp& u) const {
        return harness::sendOnly(api_->port,
                                 "GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + u.auth.at(0).second +
                                     "\r\nConnection: close\r\n\r\n",
                                 kReaderBuffer);
    }

    std::unique_ptr<harness::RunningApi> api_;
};

// The JSON text between the brackets of "items" in a whole list answer.
std::string itemsText(const std::string& body) {
    const std::string head = R"({"items":[)";
    const size_t end = body.rfind(R"(],"sortBy")");
    if (body.rfind(head, 0) != 0 || end == std::string::npos)
        throw std::runtime_error("not a list: " + body.substr(0, 200));
    return body.substr(head.size(), end - head.size());
}

TEST_F(Streams, LongListsAreTheBytesOfTheWholeAnswer) {
    start({});
    const harness::SignedUp u = userWithRows("long", kRows);
    sql("INSERT INTO wallets (id, date_created, date_updated, name, user_id) SELECT 'w-' || g, now(), now(), "
        "'wallet ' || g, '" +
        u.id + "' FROM generate_series(1, " + std::to_string(kRows) + ") AS g");
    struct Case {
        const char* path;  // with the query but page and rpp
    } cases[] = {{"/v1/transaction?sortBy=id|asc"},
                 {"/v1/transaction?sortBy=id|asc&embed=TransactionType,Wallet.User"},
                 {"/v1/wallet?sortBy=id|asc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Pages of one batch are read and answered whole, as ever.
        std::string items;
        int64_t total = 0;
        for (int page = 1; page <= 3; ++page) {
            auto r = api_->request("GET", std::string(c.path) + "&rpp=1000&page=" + std::to_string(page), "", u.auth);
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_TRUE(r.hasHeader("Content-Length"));
            if (page > 1) items += ",";
            items += itemsText(r.body);
            total = r.json()["totalRecords"].GetInt64();
        }
        ASSERT_GT(total, 1000);
        auto whole = api_->request("GET", std::string(c.path) + "&rpp=3000", "", u.auth);
        ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 300);
        EXPECT_EQ(whole.header("Transfer-Encoding"), "chunked");
        const std::string embed =
            std::string(c.path).find("embed=") == std::string::npos ? "" : "TransactionType,Wallet.User";
        EXPECT_EQ(whole.body, R"({"items":[)" + items + R"(],"sortBy":"id ASC","embed":")" + embed +
                                  R"(","page":1,"rpp":3000,"totalRecords":)" + std::to_string(total) + "}");
        // A page past the end, from a long rpp: null items, the true count.
        auto past = api_->request("GET", std::string(c.path) + "&rpp=3000&page=2", "", u.auth);
        ASSERT_EQ(past.status, 200);
        EXPECT_EQ(past.body, R"({"items":null,"sortBy":"id ASC","embed":")" + embed +
                                 R"(","page":2,"rpp":3000,"totalRecords":)" + std::to_string(total) + "}");
    }
    // What the database refuses answers as before: no rows, and the count
    // as the listing's own rule has it (inside the catch-up's transaction
    // the count fails with the page).
    auto badSort = api_->request("GET", "/v1/wallet?sortBy=nope|asc&rpp=5000", "", u.auth);
    EXPECT_EQ(badSort.body, R"({"items":null,"sortBy":"nope ASC","embed":"","page":1,"rpp":5000,"totalRecords":)" +
                                std::to_string(kRows + 1) + "}");
    auto badTxSort = api_->request("GET", "/v1/transaction?sortBy=nope|asc&rpp=5000", "", u.auth);
    EXPECT_EQ(badTxSort.body, R"({"items":null,"sortBy":"nope ASC","embed":"","page":1,"rpp":5000,"totalRecords":0})");
    auto badEmbed = api_->request("GET", "/v1/transaction?embed=wallet&rpp=5000", "", u.auth);
    EXPECT_EQ(badEmbed.body,
              R"({"items":null,"sortBy":"date_created DESC","embed":"wallet","page":1,"rpp":5000,"totalRecords":0})");

    // A catalogue longer than one batch.
    sql("INSERT INTO \"transactionTypes\" (id, date_created, date_updated, name, type) SELECT 'tt-' || g, now(), "
        "now(), 'type ' || g, 'code' FROM generate_series(1, 1500) AS g");
    auto types = api_->request("GET", "/v1/transaction-type", "", u.auth);
    ASSERT_EQ(types.status, 200);
    EXPECT_EQ(types.header("Transfer-Encoding"), "chunked");
    std::set<std::string> ids;
    const auto doc = types.json();
    for (const auto& t : doc.GetArray()) ids.insert(t["id"].GetString());
    EXPECT_EQ(ids.size(), std::stoul(sql("SELECT count(*) FROM \"transactionTypes\"").at(0, 0)));
    EXPECT_EQ(openTransactions(), 0);
}

TEST_F(Streams, AnswersThatHoldAConnectionArePlacedPerCallerAndInAll) {
    start({{"HTTP_STREAMS_PER_USER", "1"}, {"HTTP_STREAMS_MAX", "2"}});
    // A's list and B's export must still be going when their places are
    // checked, however large the kernel lets socket buffers grow.
    const int heavy = rowsBeyondSocketBuffers();
    const harness::SignedUp a = userWithRows("a", heavy), b = userWithRows("b", heavy), c = userWithRows("c", kRows);
    const std::string refused = R"({"errorCode":"429001","message":"Too many requests","statusCode":429})";
    auto expectRefused = [&](const harness::SignedUp& u, const std::string& path) {
        SCOPED_TRACE(path);
        auto r = api_->request("GET", path, "", u.auth);
        EXPECT_EQ(r.status, 429);
        EXPECT_EQ(r.body, refused);
        EXPECT_EQ(r.header("Retry-After"), "1");
    };

    // A's long list waits for its reader, holding A's one place.
    detail::Fd held = ask("/v1/transaction?rpp=100000", a);
    std::string got;
    harness::readUpTo(held.fd, got, 12);
    ASSERT_EQ(got, "HTTP/1.1 200");
    expectRefused(a, "/v1/transaction?rpp=5000");
    expectRefused(a, "/v1/transaction/export");
    // A list of one batch holds nothing and needs no place. A longer rpp
    // may need one, which is taken before anything is read: at the cap
    // it is refused even over few rows.
    EXPECT_EQ(api_->request("GET", "/v1/transaction?rpp=1000", "", a.auth).status, 200);
    expectRefused(a, "/v1/wallet?rpp=5000");

    // B takes the last place of all; C finds none.
    detail::Fd second = ask("/v1/transaction/export", b);
    std::string got2;
    harness::readUpTo(second.fd, got2, 12);
    ASSERT_EQ(got2, "HTTP/1.1 200");
    expectRefused(c, "/v1/transaction?rpp=5000");

    // A reader gone gives its place back.
    held = detail::Fd();
    EXPECT_TRUE(harness::eventually(
        [&] { return api_->request("GET", "/v1/transaction?rpp=5000", "", c.auth).status == 200; }));
    second = detail::Fd();
    EXPECT_TRUE(harness::eventually([&] { return openTransactions() == 0; }));
}

// A caller at its cap costs nothing but its refusal: no connection, no
// rows. While another session holds every lock of the subscriptions, which
// a transaction or subscription list reads first (the catch-up), the
// refusals still come at once; a list under the cap waits for the lock as
// any read would.
TEST_F(Streams, ACallerAtItsCapIsRefusedBeforeTheDatabaseIsAsked) {
    start({{"HTTP_STREAMS_PER_USER", "1"}});
    // The place is held by a list of wallets (about 10 MB), which reads no
    // subscription.
    const harness::SignedUp a = harness::signUp(*api_, "capped");
    sql("INSERT INTO wallets (id, date_created, date_updated, name, user_id) SELECT 'w-' || g, now(), now(), "
        "'wallet ' || g, '" +
        a.id + "' FROM generate_series(1, 60000) AS g");
    detail::Fd held = ask("/v1/wallet?rpp=100000", a);
    std::string got;
    harness::readUpTo(held.fd, got, 12);
    ASSERT_EQ(got, "HTTP/1.1 200");

    auto holder = harness::detail::pgConnect(api_->databaseURL);
    auto exec = [&](const char* statement) {
        harness::detail::PgResult r(PQexec(holder.get(), statement));
        ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQerrorMessage(holder.get());
    };
    exec("BEGIN");
    exec("LOCK TABLE subscriptions IN ACCESS EXCLUSIVE MODE");
    for (const char* path : {"/v1/transaction?rpp=5000", "/v1/subscription?rpp=1001"}) {
        auto r = harness::http(api_->port, "GET", path, "", a.auth, harness::Millis(10000));
        EXPECT_EQ(r.status, 429) << path << ": " << r.body;
        EXPECT_EQ(r.header("Retry-After"), "1") << path;
    }
    exec("ROLLBACK");
    EXPECT_EQ(api_->request("GET", "/v1/subscription?rpp=1001", "", a.auth).status, 429);
    // The reader gone, its place comes back.
    held = detail::Fd();
    EXPECT_TRUE(harness::eventually(
        [&] { return api_->request("GET", "/v1/subscription?rpp=1001", "", a.auth).status == 200; }));
}

TEST_F(Streams, AReaderBelowTheMinimumRateIsCut) {
    start({{"HTTP_BODY_TIMEOUT", "1"}, {"HTTP_BODY_MIN_RATE", "1000000"}});
    const harness::SignedUp u = userWithRows("slow", kHeavyRows);
    detail::Fd s = ask("/v1/transaction?rpp=100000", u);
    // About 200 KB/s, far below the minimum, but never pausing as long as
    // the body timeout; at this pace the whole answer would take a minute.
    std::string got;
    const auto giveUp = std::chrono::steady_clock::now() + 45s;
    for (;;) {
        const size_t before = got.size();
        harness::readUpTo(s.fd, got, before + 4096);
        if (got.size() < before + 4096 || std::chrono::steady_clock::now() > giveUp) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "still served after " << got.size() << " bytes";
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos) << "the body ended as if complete";
    EXPECT_TRUE(harness::eventually([&] { return openTransactions() == 0; }));
}

TEST_F(Streams, ADatabaseFailureAfterTheFirstBytesCutsTheList) {
    start({});
    const harness::SignedUp u = userWithRows("cut", kHeavyRows);
    detail::Fd s = ask("/v1/transaction?rpp=100000", u);
    std::string got;
    harness::readUpTo(s.fd, got, 12);
    ASSERT_EQ(got, "HTTP/1.1 200");
    ASSERT_TRUE(harness::eventually([&] { return openTransactions() == 1; }));
    harness::terminateOpenTransactions(api_->databaseURL);
    harness::readUpTo(s.fd, got, size_t{1} << 30);
    EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos) << "the body ended as if complete";
    EXPECT_THROW(harness::parseHttpResponse(got), std::runtime_error);
    // The next list finds a working pool.
    EXPECT_EQ(api_->request("GET", "/v1/transaction?rpp=5", "", u.auth).status, 200);
}

}  // namespace
