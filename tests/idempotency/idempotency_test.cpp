// Safe retries with Idempotency-Key over HTTP against the real service and
// a fresh database: repeats answer the stored answer and do nothing else,
// also when the first answer never reached the client.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.hpp"
#include "support/suite.hpp"
#include "support/wait.hpp"

namespace {

using harness::jsonQuote;

using Caller = harness::SignedUp;

// Tests act over HTTP through send() and then look straight into the database with count() and
// sql(), so an answer that looks right but did its work twice still fails. Many of those queries
// filter by name or key alone, not by user, so each test uses names, descriptions and keys that no
// other test here uses. A new test must keep to that, or the exact counts break.
class Idempotency : public harness::ApiSuite {
protected:
    // GoogleTest calls this once for the whole suite, before its first test, not once per test.
    static void SetUpTestSuite() { start("idempotency"); }

    // The key header goes out even when the key is empty, which is how a present but blank key
    // gets tested. Requests that must carry no key call api().request() directly with the caller's
    // auth headers.
    static harness::HttpResponse send(const Caller& c, const std::string& method, const std::string& path,
                                      const std::string& body, const std::string& key) {
        // A copy, so the key is not left in the caller's own headers for the next request.
        harness::Headers h = c.auth;
        h.emplace_back("Idempotency-Key", key);
        return api().request(method, path, body, h);
    }
};

// Each case goes through three steps: a keyed request, for PUT an unkeyed overwrite of the same
// record, then the keyed request again. The repeat must equal the first answer, and the row counts
// must show that the work was done once.
TEST_F(Idempotency, EveryWriteIsDoneOnceAndItsAnswerRepeatedByteForByte) {
    auto a = user("repeat");
    const std::string w = wallet(a, "main");
    // This transaction and the subscription below give the PUT cases something to edit. They are
    // sent without a key and without a description, so they count neither as key rows nor as the
    // 'once' rows below.
    auto tx = api().request(
        "POST", "/v1/transaction",
        "{\"walletId\":" + jsonQuote(w) + ",\"transactionTypeId\":" + jsonQuote(typeId("gain")) + ",\"amount\":\"5\"}",
        a.auth);
    auto sub = api().request("POST", "/v1/subscription",
                             "{\"walletId\":" + jsonQuote(w) +
                                 ",\"subscriptionTypeId\":" + jsonQuote(typeId("monthly")) + ",\"amount\":\"3\"}",
                             a.auth);
    ASSERT_EQ(tx.status, 200);
    ASSERT_EQ(sub.status, 200);
    const std::string txId = tx.json()["id"].GetString(), subId = sub.json()["id"].GetString();

    // rowsOfWork counts the rows a case creates and must give 1 after the repeat. It is empty for
    // the PUT cases, which change a record instead of adding one.
    const struct {
        std::string method, path, body, rowsOfWork;
    } cases[] = {
        {"POST", "/v1/wallet", R"({"name":"once"})", "SELECT count(*) FROM wallets WHERE name = 'once'"},
        {"POST", "/v1/transaction",
         "{\"walletId\":" + jsonQuote(w) + ",\"transactionTypeId\":" + jsonQuote(typeId("expense")) +
             ",\"amount\":\"12.5\",\"description\":\"once\"}",
         "SELECT count(*) FROM transactions WHERE description = 'once'"},
        {"POST", "/v1/subscription",
         "{\"walletId\":" + jsonQuote(w) + ",\"subscriptionTypeId\":" + jsonQuote(typeId("daily")) +
             ",\"amount\":\"1\",\"description\":\"once a day\"}",
         "SELECT count(*) FROM subscriptions WHERE description = 'once a day'"},
        {"PUT", "/v1/wallet/" + w, R"({"name":"renamed"})", ""},
        {"PUT", "/v1/transaction/" + txId, R"({"description":"edited"})", ""},
        {"PUT", "/v1/subscription/" + subId, R"({"description":"edited"})", ""},
        {"PUT", "/v1/subscription/end/" + subId, "{}", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // One key per case, from key-1 for the new wallet to key-7 for ending the subscription.
        // Sharing a key between cases would get 422 instead of an answer.
        const std::string key = "key-" + std::to_string(++n);
        auto first = send(a, c.method, c.path, c.body, key);
        ASSERT_EQ(first.status, 200) << c.method << " " << c.path << ": " << first.body;
        // Between the two, the record changes: a repeat must not show it.
        if (c.method == "PUT") api().request(c.method, c.path, R"({"description":"later","name":"later"})", a.auth);
        // The same method, path, body and key as the first time. An answer rebuilt from the
        // current record would show the "later" values here, so only a stored one can match.
        auto again = send(a, c.method, c.path, c.body, key);
        EXPECT_EQ(again.status, 200) << c.path;
        EXPECT_EQ(again.body, first.body) << c.method << " " << c.path;
        EXPECT_EQ(again.header("Content-Type"), first.header("Content-Type"));
        if (!c.rowsOfWork.empty()) {
            EXPECT_EQ(count(c.rowsOfWork), 1) << c.rowsOfWork;
        }
        // The user is part of the filter because the same key text may belong to several callers.
        // One row means the repeat did not store a second answer.
        EXPECT_EQ(count("SELECT count(*) FROM idempotency_keys WHERE key = '" + key + "' AND user_id = '" + a.id + "'"),
                  1);
    }
    // The end date a repeat answers is the first one's.
    EXPECT_EQ(count("SELECT count(*) FROM transactions WHERE description = 'once'"), 1);
}

TEST_F(Idempotency, RefusalsAreKeptAndAKeyBelongsToOneRequestOfOneCaller) {
    auto a = user("refusals");
    auto b = user("other");
    const std::string w = wallet(a, "w");
    // This body also lacks a transactionTypeId, yet the answer expected is the one about the
    // amount.
    const std::string bad = "{\"walletId\":" + jsonQuote(w) + ",\"amount\":\"1e39\"}";
    const std::string invalidAmount = R"({"errorCode":"400201","message":"Invalid amount","statusCode":400})";
    auto first = send(a, "POST", "/v1/transaction", bad, "refused");
    EXPECT_EQ(first.status, 400);
    EXPECT_EQ(first.body, invalidAmount);
    EXPECT_EQ(count("SELECT count(*) FROM idempotency_keys WHERE key = 'refused' AND status = 400"), 1);
    EXPECT_EQ(send(a, "POST", "/v1/transaction", bad, "refused").body, invalidAmount);

    const std::string reused =
        R"({"errorCode":"422301","message":"Idempotency key reused with a different request","statusCode":422})";
    auto made = send(a, "POST", "/v1/wallet", R"({"name":"k"})", "shared");
    ASSERT_EQ(made.status, 200);
    // Each entry differs from the kept request in one thing: the name's value, a single space
    // after the colon, or the path. The space leaves the JSON meaning the same, so the bodies are
    // compared as sent and not as parsed.
    for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"POST", "/v1/wallet", R"({"name":"other"})"},
             {"POST", "/v1/wallet", R"({"name": "k"})"},
             {"POST", "/v1/transaction", R"({"name":"k"})"},
         }) {
        auto r = send(a, method, path, body, "shared");
        EXPECT_EQ(r.status, 422) << path << " " << body;
        EXPECT_EQ(r.body, reused);
    }
    // Method, path, body and key are those of the kept request and only the content type differs,
    // which is enough for a 422. The headers are built by hand because send() takes no extra ones.
    auto urlencoded = a.auth;
    urlencoded.emplace_back("Idempotency-Key", "shared");
    urlencoded.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    EXPECT_EQ(api().request("POST", "/v1/wallet", R"({"name":"k"})", urlencoded).status, 422);
    // Another caller's same key and body is another request.
    auto theirs = send(b, "POST", "/v1/wallet", R"({"name":"k"})", "shared");
    ASSERT_EQ(theirs.status, 200);
    // The std::string on the right makes this compare the text of the ids, not two pointers.
    EXPECT_NE(theirs.json()["id"].GetString(), std::string(made.json()["id"].GetString()));
    // One wallet for each caller; the requests answered 422 added none.
    EXPECT_EQ(count("SELECT count(*) FROM wallets WHERE name = 'k'"), 2);
}

TEST_F(Idempotency, TheQueryStringIsPartOfTheRequest) {
    auto a = user("query");
    const std::string reused =
        R"({"errorCode":"422301","message":"Idempotency key reused with a different request","statusCode":422})";
    // Form decoding reads the query string: these are two different wallets.
    auto first = send(a, "POST", "/v1/wallet?name=first", "", "by-query");
    ASSERT_EQ(first.status, 200) << first.body;
    // The body is empty, so the name can only have come from the query string.
    EXPECT_EQ(first.json()["name"].GetString(), std::string("first"));
    EXPECT_EQ(send(a, "POST", "/v1/wallet?name=second", "", "by-query").body, reused);
    EXPECT_EQ(send(a, "POST", "/v1/wallet", "", "by-query").body, reused);
    // The two refused attempts in between did not replace the answer kept under the key.
    EXPECT_EQ(send(a, "POST", "/v1/wallet?name=first", "", "by-query").body, first.body);
    EXPECT_EQ(count("SELECT count(*) FROM wallets WHERE name IN ('first', 'second')"), 1);
}

TEST_F(Idempotency, AKeyedImportStoresItsRowsOnce) {
    auto a = user("importer");
    const std::string w = wallet(a, "w"), other = wallet(a, "other");
    const std::string csv = "date,type,amount\r\n2024-01-10T00:00:00Z,gain,1\r\n2024-01-11T00:00:00Z,gain,2\r\n";
    // The wallet id travels in the query string and the CSV is the body, so the checks below can
    // vary either one alone. send() does not fit here because the request needs its own content
    // type.
    auto import = [&](const std::string& walletId, const std::string& body, const std::string& key) {
        harness::Headers h = a.auth;
        h.emplace_back("Content-Type", "text/csv");
        h.emplace_back("Idempotency-Key", key);
        return api().request("POST", "/v1/transaction/import?walletId=" + walletId, body, h);
    };
    auto first = import(w, csv, "import-1");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, R"({"imported":2,"skipped":0})");
    auto again = import(w, csv, "import-1");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
    // Two rows, not four: the repeat did not import the file again.
    EXPECT_EQ(count("SELECT count(*) FROM transactions WHERE wallet_id = '" + w + "'"), 2);
    // The wallet is part of the request, and so is the body.
    const std::string reused =
        R"({"errorCode":"422301","message":"Idempotency key reused with a different request","statusCode":422})";
    EXPECT_EQ(import(other, csv, "import-1").body, reused);
    EXPECT_EQ(import(w, csv + "2024-01-12T00:00:00Z,gain,3\r\n", "import-1").body, reused);
    EXPECT_EQ(count("SELECT count(*) FROM transactions WHERE wallet_id = '" + other + "'"), 0);

    // A refused import is kept like any refusal, rows and all.
    auto refused = import(w, "date,type,amount\r\nsoon,gain,1\r\n", "import-2");
    // The cell "soon" is not a date, so the import is refused.
    ASSERT_EQ(refused.status, 400);
    EXPECT_EQ(import(w, "date,type,amount\r\nsoon,gain,1\r\n", "import-2").body, refused.body);
    EXPECT_EQ(count("SELECT count(*) FROM idempotency_keys WHERE key = 'import-2' AND status = 400"), 1);
}

TEST_F(Idempotency, MalformedKeysAreRefusedAndNothingIsDone) {
    auto a = user("malformed");
    const std::string invalid = R"({"errorCode":"400301","message":"Invalid idempotency key","statusCode":400})";
    // In order: empty, a space inside, one character over the longest accepted length, bytes
    // outside ASCII, and a control character.
    for (const std::string& key : {std::string(""), std::string("has space"), std::string(256, 'k'),
                                   std::string("caf\xc3\xa9"), std::string("tab\there")}) {
        auto r = send(a, "POST", "/v1/wallet", R"({"name":"never"})", key);
        EXPECT_EQ(r.status, 400) << key;
        EXPECT_EQ(r.body, invalid) << key;
    }
    EXPECT_EQ(count("SELECT count(*) FROM wallets WHERE name = 'never'"), 0);
    // The accepted limits: 255 characters pass where 256 were refused above, and '~' and '!' are
    // the last and first printable ASCII characters after the space. The shortest key has one
    // character.
    EXPECT_EQ(send(a, "POST", "/v1/wallet", R"({"name":"edge"})", std::string(255, '~')).status, 200);
    EXPECT_EQ(send(a, "POST", "/v1/wallet", R"({"name":"edge"})", "!").status, 200);
    // Reads take no key.
    EXPECT_EQ(send(a, "GET", "/v1/wallet", "", "").status, 200);
}

TEST_F(Idempotency, AKeyInUseIsInProgressAndAnExpiredOneIsFree) {
    auto a = user("progress");
    // Another session holds the key the way a running request does.
    PGconn* holder = PQconnectdb(api().databaseURL.c_str());
    // PQconnectdb returns an object even when connecting fails, so the status has to be checked
    // before the connection is used.
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
    // The lock number is a hash of the user id, a newline and the key, with a fixed seed. It has
    // to be the number the service computes for the same caller and key; if either side changes
    // its formula, the two no longer collide and the 409 below does not come.
    const std::string lock =
        "SELECT pg_advisory_lock(hashtextextended('" + a.id + "' || E'\\n' || 'busy', 7301190016))";
    PQclear(PQexec(holder, lock.c_str()));
    auto r = send(a, "POST", "/v1/wallet", R"({"name":"busy"})", "busy");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(
        r.body,
        R"({"errorCode":"409301","message":"A request with this idempotency key is in progress","statusCode":409})");
    // The advisory lock belongs to the session, so closing the connection is what releases it;
    // there is no unlock call.
    PQfinish(holder);
    EXPECT_EQ(count("SELECT count(*) FROM wallets WHERE name = 'busy'"), 0);
    // Once free, the request runs (the 409 was not kept).
    auto done = send(a, "POST", "/v1/wallet", R"({"name":"busy"})", "busy");
    ASSERT_EQ(done.status, 200) << done.body;

    // Past 24 hours the key is free again and the work is done anew.
    sql("UPDATE idempotency_keys SET created_at = now() - interval '25 hours' WHERE key = 'busy'");
    auto later = send(a, "POST", "/v1/wallet", R"({"name":"busy"})", "busy");
    ASSERT_EQ(later.status, 200);
    EXPECT_NE(later.body, done.body);
    EXPECT_EQ(count("SELECT count(*) FROM wallets WHERE name = 'busy'"), 2);
    // Still one row: the new answer took the place of the expired one.
    EXPECT_EQ(count("SELECT count(*) FROM idempotency_keys WHERE key = 'busy'"), 1);
}

TEST_F(Idempotency, ARetryAfterTheAnswerWasLostGetsTheFirstAnswer) {
    auto a = user("cut");
    const std::string w = wallet(a, "w");
    const std::string body = "{\"walletId\":" + jsonQuote(w) + ",\"transactionTypeId\":" + jsonQuote(typeId("gain")) +
                             ",\"amount\":\"42\",\"description\":\"cut\"}";
    // The request is written out by hand so that the test can drop the connection without reading.
    // Its method, path, content type and body must agree with what send() sends later, otherwise
    // the retry would count as a different request and get 422.
    std::string raw =
        "POST /v1/transaction HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Idempotency-Key: cut-1\r\n" +
        a.auth[0].first + ": " + a.auth[0].second + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    // The client sends, the service commits, and the connection is cut
    // before the client has read a byte of the answer.
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(api().port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a signal that would end
        // the test program. The whole request must go out in this one call.
        ASSERT_EQ(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
        // Another session sees the key's row only once it is committed, so waiting for it places
        // the cut after the work is done. Cutting earlier could test a request that never ran.
        harness::eventually([&] { return count("SELECT count(*) FROM idempotency_keys WHERE key = 'cut-1'") != 0; });
        // A reset rather than an orderly close: unread data is thrown away.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
    }
    ASSERT_EQ(count("SELECT count(*) FROM transactions WHERE description = 'cut'"), 1);

    auto retry = send(a, "POST", "/v1/transaction", body, "cut-1");
    ASSERT_EQ(retry.status, 200) << retry.body;
    // The id answered is that of the row the cut request created, so the retry did not make its
    // own.
    EXPECT_EQ(retry.json()["id"].GetString(), sql("SELECT id FROM transactions WHERE description = 'cut'").at(0, 0));
    EXPECT_EQ(retry.body, sql("SELECT body FROM idempotency_keys WHERE key = 'cut-1'").at(0, 0));
    EXPECT_EQ(send(a, "POST", "/v1/transaction", body, "cut-1").body, retry.body);
    EXPECT_EQ(count("SELECT count(*) FROM transactions WHERE description = 'cut'"), 1);
}

}  // namespace

namespace {

// Callers who never come back leave no rows behind: each store removes a
// bounded number of the oldest expired rows of anyone, found through the
// index on their creation time.
TEST_F(Idempotency, ExpiredKeysOfEveryCallerAreRemovedABoundedNumberAtATime) {
    // Two callers, because the expired rows belong to one and the requests that clear them come
    // from the other.
    auto gone = user("gone"), active = user("active");
    ASSERT_EQ(send(gone, "POST", "/v1/wallet", R"({"name":"g"})", "fresh").status, 200);
    // Inserted directly, since created_at must lie in the past. Row g is 25 hours and g seconds
    // old, so old-150 is the oldest and old-1 the youngest.
    sql("INSERT INTO idempotency_keys (user_id, key, fingerprint, status, content_type, body, created_at) "
        "SELECT '" +
        gone.id +
        "', 'old-' || g, 'f', 200, 'application/json', '{}', now() - interval '25 hours' - "
        "g * interval '1 second' FROM generate_series(1, 150) AS g");
    const std::string expired = "SELECT count(*) FROM idempotency_keys WHERE created_at <= now() - interval '24 hours'";
    ASSERT_EQ(count(expired), 150);
    // Storing this one answer removes 100 expired rows, which takes 150 down to 50.
    ASSERT_EQ(send(active, "POST", "/v1/wallet", R"({"name":"a"})", "one").status, 200);
    EXPECT_EQ(count(expired), 50);
    // The oldest went first.
    EXPECT_EQ(count("SELECT count(*) FROM idempotency_keys WHERE key IN ('old-150', 'old-51')"), 0);
    // A new key is needed here, because the clean-up comes with storing an answer. This store
    // takes the remaining 50, fewer than the bound.
    ASSERT_EQ(send(active, "POST", "/v1/wallet", R"({"name":"a"})", "two").status, 200);
    EXPECT_EQ(count(expired), 0);
    // Keys within their window stay.
    EXPECT_EQ(count("SELECT count(*) FROM idempotency_keys WHERE key = 'fresh'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM pg_indexes WHERE indexname = 'idempotency_keys_created_at'"), 1);
}

}  // namespace
