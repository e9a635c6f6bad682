// Drives the statement sequences of bench/db through the query layer:
//   bench_db URL setup                       creates the seven tables
//   bench_db URL read|list|insert THREADS ITERATIONS
// and prints "rate <operations per second> errors <n>". Each thread runs one
// warm-up operation (opening its connections, preparing its statements)
// before the clock starts, as pgbench leaves connection set-up out of tps.
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pkg/models/entities.hpp"
#include "pkg/platform/orm/orm.hpp"
#include "pkg/platform/pg/url.hpp"

using namespace models;
using platform::orm::Ident;
using platform::orm::model;

namespace {

// setup creates the tables but adds no rows, so these counts must match data loaded separately, in
// which each user owns five wallets.
constexpr uint64_t kWallets = 5000;  // wallet ids "1".."5000"
constexpr uint64_t kUsers = 1000;    // user ids "0".."999"; wallet k belongs to user k % 1000

// An xorshift generator. The state must start nonzero, since zero maps to itself for ever. Each
// worker has its own, so drawing needs no lock.
struct Rng {
    uint64_t s;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

bool setup(platform::pg::Pool& db) {
    using platform::orm::createTable;
    const platform::orm::CreateOptions ifNew{true, false}, keyed{false, true};
    // The braced list runs its calls from left to right before the loop looks at the first result,
    // so a failure does not stop the later tables from being tried; only the first error is
    // printed.
    for (auto e : {createTable<ApiModel>(db, ifNew), createTable<User>(db, ifNew), createTable<Wallet>(db, keyed),
                   createTable<TransactionType>(db, keyed), createTable<SubscriptionType>(db, keyed),
                   createTable<Subscription>(db, keyed), createTable<Transaction>(db, keyed)}) {
        if (e) {
            std::fprintf(stderr, "bench_db: %s\n", e.message.c_str());
            return false;
        }
    }
    return true;
}

// One operation of the scenario; false on any error.
bool pointRead(platform::pg::Pool& db, Rng& rng) {
    // The remainder is 0 to 4999, so adding 1 gives an id in range: 1233 becomes wallet 1234,
    // whose owner is user 234.
    const uint64_t k = rng.next() % kWallets + 1;
    Wallet w;
    w.Id = std::to_string(k);
    auto [tx, err] = db.begin();
    if (err) return false;
    bool ok = !model(*tx, w).wherePK().where("? = ?", Ident{"user_id"}, std::to_string(k % kUsers)).select();
    // Commit stands first in the condition so that it is called even when the select failed.
    return !tx->commit() && ok;
}

bool pagedList(platform::pg::Pool& db, Rng& rng) {
    std::vector<Wallet> items;
    int64_t count = 0;
    auto err = model(db, items)
                   .where("? = ?", Ident{"user_id"}, std::to_string(rng.next() % kUsers))
                   .order("date_created DESC")
                   .limit(20)
                   .selectAndCount(count);
    // A user with no wallets counts as a failure, so a run against empty tables shows errors
    // instead of a fast rate.
    return !err && count > 0;
}

// Each successful call leaves a row behind, so the wallets table grows and later list runs have
// more to count.
bool insertOne(platform::pg::Pool& db, Rng& rng) {
    Wallet w;
    w.Init();
    w.Name = "bench";
    w.UserID = std::to_string(rng.next() % kUsers);
    auto [tx, err] = db.begin();
    if (err) return false;
    bool ok = !model(*tx, w).insert();
    return !tx->commit() && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_db URL setup | bench_db URL read|list|insert THREADS ITERATIONS\n");
        return 2;
    }
    auto parsed = platform::pg::parseDatabaseURL(argv[1]);
    if (auto* why = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "bench_db: %s\n", why->c_str());
        return 2;
    }
    auto cfg = std::get<platform::pg::Config>(parsed);
    const std::string scenario = argv[2];
    if (scenario == "setup") {
        platform::pg::Pool db(cfg);
        return setup(db) ? 0 : 1;
    }
    if (argc < 5) return 2;
    const int threads = std::atoi(argv[3]);
    const int iterations = std::atoi(argv[4]);
    bool (*op)(platform::pg::Pool&, Rng&) = scenario == "read"     ? pointRead
                                            : scenario == "list"   ? pagedList
                                            : scenario == "insert" ? insertOne
                                                                   : nullptr;
    if (!op || threads <= 0 || iterations <= 0) return 2;
    // The list runs its page and its count side by side on two connections.
    cfg.maxConnections = static_cast<size_t>(threads) * (scenario == "list" ? 2 : 1);
    platform::pg::Pool db(cfg);

    std::atomic<int64_t> errors{0};
    std::barrier start(threads + 1), warm(threads + 1);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // The multiplier is odd, so its product with a nonzero number cannot wrap to zero;
            // each thread gets its own usable seed, the same on every run.
            Rng rng{0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(t + 1)};
            if (!op(db, rng)) errors.fetch_add(1);
            warm.arrive_and_wait();
            start.arrive_and_wait();
            int64_t bad = 0;
            for (int i = 0; i < iterations; ++i)
                if (!op(db, rng)) ++bad;
            errors.fetch_add(bad);
        });
    }
    warm.arrive_and_wait();
    // The workers have finished warming up and are held at start until the main thread arrives, so
    // no timed operation can begin before t0.
    const auto t0 = std::chrono::steady_clock::now();
    start.arrive_and_wait();
    for (auto& w : workers) w.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Eight threads of 1000 iterations in 2 seconds print 4000.0. Failed operations are part of
    // the rate; warm-up operations are not, though their errors are counted.
    std::printf("rate %.1f errors %lld\n", static_cast<double>(threads) * iterations / secs,
                static_cast<long long>(errors.load()));
    return 0;
}
