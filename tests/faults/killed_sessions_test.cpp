// Writes under a database whose sessions keep dying: client threads create,
// edit and end transactions and subscriptions, and read them back, while
// another thread ends every PostgreSQL session of the service five times a
// second. Afterwards every answer is compared with what the database holds:
// an acknowledged (200) create is stored exactly once, the stored state of a
// record is the one its last acknowledged write left (or that of a later
// write whose answer was lost), a subscription is stored together with all
// of its due occurrences or not at all, and no read answered an empty or
// id-only record for data that exists.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "faults/fixture.hpp"

namespace {

using harness::jsonQuote;
using SteadyClock = std::chrono::steady_clock;

constexpr int kClients = 12;
constexpr auto kLoad = std::chrono::seconds(15);
constexpr auto kKillEvery = std::chrono::milliseconds(200);
constexpr int64_t kDay = 86400;
// Due occurrences of each daily subscription: its start and three steps.
constexpr int kOccurrences = 4;

// One write of a record: the create, or an edit. Both write the
// description and the amount.
struct Write {
    std::string description;
    int amount = 0;
    bool acknowledged = false;
};
using Value = std::pair<std::string, int>;

// A transaction or subscription one client created. `key` is the
// transactionDate or startDate it sent: unique among the creates into its
// wallet, and never edited, so that the stored rows can be told apart
// without the id.
struct Record {
    std::string key;
    int64_t start = 0;  // subscriptions: startDate as Unix time
    std::string id;     // from the create's 200 answer
    std::vector<Write> writes;
    int ends = 0, endsAcknowledged = 0;

    bool acknowledged() const { return !writes.empty() && writes[0].acknowledged; }
    // What may be stored now: the last acknowledged write's value, or that
    // of a later write whose answer did not say it was stored.
    std::set<Value> allowed() const {
        std::set<Value> out;
        size_t last = 0;
        for (size_t i = 0; i < writes.size(); ++i)
            if (writes[i].acknowledged) last = i;
        for (size_t i = last; i < writes.size(); ++i)
            if (i == last || !writes[i].acknowledged) out.insert({writes[i].description, writes[i].amount});
        return out;
    }
};

struct Client {
    int n = 0;
    std::string user, plainWallet, subscriptionWallet;
    harness::Headers auth;
    std::vector<Record> transactions, subscriptions;
    std::map<int, int> statuses;         // status -> answers (0: no answer at all)
    std::map<std::string, int> refused;  // operation -> 503 answers
    std::vector<std::string> faults;     // answers that can never be right
    int requests = 0;
};

std::string show(const Value& v) { return "(" + v.first + ", " + std::to_string(v.second) + ")"; }

std::string showAll(const std::set<Value>& vs) {
    std::string out;
    for (const auto& v : vs) out += show(v) + " ";
    return out;
}

class Load {
public:
    Load(const faults::Service& s, Client& c, int64_t now, SteadyClock::time_point until)
        : s_(s), c_(c), now_(now), until_(until), rng_(static_cast<unsigned>(c.n) * 7919u + 17u) {}

    void run() {
        while (SteadyClock::now() < until_) {
            const int roll = static_cast<int>(rng_() % 100);
            const bool haveT = !ackedTransactions().empty(), haveS = !ackedSubscriptions().empty();
            if (roll < 28) createTransaction();
            else if (roll < 46 && haveT) editTransaction();
            else if (roll < 60) createSubscription();
            else if (roll < 72 && haveS) editSubscription();
            else if (roll < 78 && haveS) endSubscription();
            else if (roll < 88 && haveT) readTransaction();
            else if (roll < 95) listTransactions();
            else listWallets();
        }
    }

private:
    // One request; nullopt unless it answered 200. A 503 must be the
    // database refusal; any other answer is a fault.
    std::optional<harness::HttpResponse> send(const std::string& method, const std::string& path,
                                              const std::string& body, const std::string& what) {
        ++c_.requests;
        harness::HttpResponse r;
        try {
            r = s_.call(method, path, c_.auth, body);
        } catch (const std::exception& e) {
            ++c_.statuses[0];
            c_.faults.push_back(what + ": no answer: " + e.what());
            return std::nullopt;
        }
        ++c_.statuses[r.status];
        if (r.status == 200) return r;
        ++c_.refused[what.substr(0, what.find(' ', what.find(' ') + 1))];
        if (r.status != 503 || r.body != faults::kUnavailable)
            c_.faults.push_back(what + ": answered " + faults::answer(r));
        return std::nullopt;
    }

    std::vector<Record*> ackedTransactions() { return acked(c_.transactions); }
    std::vector<Record*> ackedSubscriptions() { return acked(c_.subscriptions); }
    static std::vector<Record*> acked(std::vector<Record>& rs) {
        std::vector<Record*> out;
        for (auto& r : rs)
            if (r.acknowledged()) out.push_back(&r);
        return out;
    }
    Record& pick(const std::vector<Record*>& rs) { return *rs[rng_() % rs.size()]; }

    Write nextWrite(const std::string& prefix) {
        ++serial_;
        return {prefix + "-" + std::to_string(c_.n) + "-" + std::to_string(serial_), serial_, false};
    }

    void createTransaction() {
        Record rec;
        rec.key = faults::utc(1717200000 + static_cast<int64_t>(c_.transactions.size()));
        Write w = nextWrite("t");
        const std::string body = "{\"walletId\":" + jsonQuote(c_.plainWallet) +
                                 ",\"transactionTypeId\":" + jsonQuote(s_.transactionType.at("gain")) +
                                 ",\"transactionDate\":" + jsonQuote(rec.key) +
                                 ",\"description\":" + jsonQuote(w.description) +
                                 ",\"amount\":" + std::to_string(w.amount) + "}";
        auto r = send("POST", "/v1/transaction", body, "create transaction " + rec.key);
        if (r) {
            w.acknowledged = true;
            rec.id = r->json()["id"].GetString();
        }
        rec.writes.push_back(w);
        c_.transactions.push_back(std::move(rec));
    }

    void editTransaction() {
        Record& rec = pick(ackedTransactions());
        Write w = nextWrite("te");
        const std::string body =
            "{\"description\":" + jsonQuote(w.description) + ",\"amount\":\"" + std::to_string(w.amount) + "\"}";
        w.acknowledged = send("PUT", "/v1/transaction/" + rec.id, body, "edit transaction " + rec.id).has_value();
        rec.writes.push_back(w);
    }

    void createSubscription() {
        Record rec;
        // Due now: the start and three daily steps; the next step is almost
        // a day away. Unique in the wallet, and never edited.
        rec.start = now_ - 3 * kDay - 3600 - static_cast<int64_t>(c_.subscriptions.size());
        rec.key = faults::utc(rec.start);
        Write w = nextWrite("s");
        const std::string body = "{\"walletId\":" + jsonQuote(c_.subscriptionWallet) +
                                 ",\"subscriptionTypeId\":" + jsonQuote(s_.subscriptionType.at("daily")) +
                                 ",\"transactionTypeId\":" + jsonQuote(s_.transactionType.at("expense")) +
                                 ",\"startDate\":" + jsonQuote(rec.key) +
                                 ",\"description\":" + jsonQuote(w.description) +
                                 ",\"amount\":" + std::to_string(w.amount) + "}";
        auto r = send("POST", "/v1/subscription", body, "create subscription " + rec.key);
        if (r) {
            w.acknowledged = true;
            rec.id = r->json()["id"].GetString();
        }
        rec.writes.push_back(w);
        c_.subscriptions.push_back(std::move(rec));
    }

    void editSubscription() {
        Record& rec = pick(ackedSubscriptions());
        Write w = nextWrite("se");
        const std::string body =
            "{\"description\":" + jsonQuote(w.description) + ",\"amount\":\"" + std::to_string(w.amount) + "\"}";
        w.acknowledged = send("PUT", "/v1/subscription/" + rec.id, body, "edit subscription " + rec.id).has_value();
        rec.writes.push_back(w);
    }

    void endSubscription() {
        Record& rec = pick(ackedSubscriptions());
        ++rec.ends;
        if (send("PUT", "/v1/subscription/end/" + rec.id, "{}", "end subscription " + rec.id)) ++rec.endsAcknowledged;
    }

    // A record that exists is never answered as one holding only its id.
    void readTransaction() {
        Record& rec = pick(ackedTransactions());
        auto r = send("GET", "/v1/transaction/" + rec.id, "", "read transaction " + rec.id);
        if (!r) return;
        auto j = r->json();
        const Value got{j["description"].GetString(), static_cast<int>(j["amount"].GetDouble())};
        if (std::string(j["walletId"].GetString()) != c_.plainWallet || !rec.allowed().count(got))
            c_.faults.push_back("read transaction " + rec.id + " answered " + r->body + ", expected one of " +
                                showAll(rec.allowed()));
    }

    // A list is never answered short: it holds at least every acknowledged
    // create, and at most every create sent.
    void listTransactions() {
        auto r = send("GET", "/v1/transaction?rpp=100000&walletId=" + c_.plainWallet, "", "list transactions");
        if (!r) return;
        auto j = r->json();
        const int64_t total = j["totalRecords"].GetInt64();
        const size_t items = j["items"].IsNull() ? 0 : j["items"].Size();
        const auto acknowledged = static_cast<int64_t>(ackedTransactions().size());
        const auto sent = static_cast<int64_t>(c_.transactions.size());
        if (total < acknowledged || total > sent || static_cast<int64_t>(items) != total)
            c_.faults.push_back("list transactions answered " + std::to_string(items) + " items, totalRecords " +
                                std::to_string(total) + ", with " + std::to_string(acknowledged) +
                                " acknowledged and " + std::to_string(sent) + " sent");
    }

    void listWallets() {
        auto r = send("GET", "/v1/wallet", "", "list wallets");
        if (r && r->json()["totalRecords"].GetInt64() != 2) c_.faults.push_back("list wallets answered " + r->body);
    }

    const faults::Service& s_;
    Client& c_;
    int64_t now_;
    SteadyClock::time_point until_;
    std::mt19937 rng_;
    int serial_ = 0;
};

// What the tables hold, by the key each create sent.
struct StoredRow {
    std::string id;
    Value value;
    bool hasEnd = false;
    std::string lastTransactionDate;  // subscriptions
    std::string subscriptionId;       // transactions
};

std::multimap<std::string, StoredRow> storedTransactions(const faults::Service& s, const std::string& wallet) {
    auto rows = s.sql("SELECT " + faults::utcText("transaction_date") +
                      ", id, description, amount::float8::text, "
                      "coalesce(subscription_id, '') FROM transactions WHERE wallet_id = '" +
                      wallet + "'");
    std::multimap<std::string, StoredRow> out;
    for (size_t i = 0; i < rows.size(); ++i)
        out.emplace(rows.at(i, 0),
                    StoredRow{rows.at(i, 1), {rows.at(i, 2), std::stoi(rows.at(i, 3))}, false, "", rows.at(i, 4)});
    return out;
}

std::multimap<std::string, StoredRow> storedSubscriptions(const faults::Service& s, const std::string& wallet) {
    auto rows =
        s.sql("SELECT " + faults::utcText("start_date") +
              ", id, description, amount::float8::text, "
              "coalesce(\"hasEnd\", false)::text, coalesce(" +
              faults::utcText("last_transaction_date") + ", '') FROM subscriptions WHERE wallet_id = '" + wallet + "'");
    std::multimap<std::string, StoredRow> out;
    for (size_t i = 0; i < rows.size(); ++i)
        out.emplace(
            rows.at(i, 0),
            StoredRow{
                rows.at(i, 1), {rows.at(i, 2), std::stoi(rows.at(i, 3))}, rows.at(i, 4) == "true", rows.at(i, 5), ""});
    return out;
}

// Counts of what went wrong, with a few examples each.
struct Tally {
    std::map<std::string, int> counts;
    std::map<std::string, std::vector<std::string>> examples;
    void add(const std::string& kind, const std::string& example) {
        ++counts[kind];
        if (examples[kind].size() < 5) examples[kind].push_back(example);
    }
    void expectNone(const std::string& kind) const {
        auto it = counts.find(kind);
        const int n = it == counts.end() ? 0 : it->second;
        std::string shown;
        if (auto e = examples.find(kind); e != examples.end())
            for (const auto& x : e->second) shown += "\n  " + x;
        EXPECT_EQ(n, 0) << kind << ":" << shown;
    }
};

void checkRecords(const std::vector<Record>& records, const std::multimap<std::string, StoredRow>& stored,
                  const std::string& what, Tally& tally) {
    std::set<std::string> keys;
    for (const Record& rec : records) {
        keys.insert(rec.key);
        const auto [from, to] = stored.equal_range(rec.key);
        const auto rows = std::distance(from, to);
        if (rows > 1) tally.add("stored twice", what + " " + rec.key + ": " + std::to_string(rows) + " rows");
        if (rec.acknowledged()) {
            if (rows == 0) {
                tally.add("acknowledged and missing", what + " " + rec.key + " id " + rec.id);
                continue;
            }
            if (from->second.id != rec.id)
                tally.add("acknowledged and missing",
                          what + " " + rec.key + ": stored as " + from->second.id + ", answered " + rec.id);
            if (!rec.allowed().count(from->second.value))
                tally.add("acknowledged write lost", what + " " + rec.id + " holds " + show(from->second.value) +
                                                         ", expected one of " + showAll(rec.allowed()));
            if (rec.endsAcknowledged > 0 && !from->second.hasEnd)
                tally.add("acknowledged write lost", what + " " + rec.id + " was ended, but is not");
            if (rec.ends == 0 && from->second.hasEnd) tally.add("changed unasked", what + " " + rec.id + " has an end");
        } else if (rows == 1 && from->second.value != Value{rec.writes[0].description, rec.writes[0].amount}) {
            // Stored although not acknowledged (the answer was lost after the
            // commit): then as created, since nobody knew its id to edit it.
            tally.add("changed unasked", what + " " + rec.key + " holds " + show(from->second.value));
        }
    }
    for (const auto& [key, row] : stored)
        if (!keys.count(key)) tally.add("stored unasked", what + " " + key + " id " + row.id);
}

// Every stored subscription has exactly its due occurrences, and its last
// transaction date is the newest of them; no occurrence lacks its
// subscription.
void checkOccurrences(const Client& c, const std::multimap<std::string, StoredRow>& subscriptions,
                      const std::multimap<std::string, StoredRow>& occurrences, Tally& tally) {
    std::map<std::string, std::set<std::string>> bySubscription;
    for (const auto& [date, row] : occurrences) {
        if (row.subscriptionId.empty()) tally.add("stored unasked", "a hand-entered transaction " + row.id);
        bySubscription[row.subscriptionId].insert(date);
    }
    std::map<std::string, int64_t> startOf;
    for (const auto& rec : c.subscriptions) startOf[rec.key] = rec.start;
    for (const auto& [key, row] : subscriptions) {
        std::set<std::string> due;
        if (startOf.count(key))
            for (int k = 0; k < kOccurrences; ++k) due.insert(faults::utc(startOf[key] + k * kDay));
        const auto& got = bySubscription[row.id];
        if (got != due)
            tally.add("half-written", "subscription " + row.id + " has " + std::to_string(got.size()) + " of its " +
                                          std::to_string(due.size()) + " occurrences");
        if (!due.empty() && row.lastTransactionDate != *due.rbegin())
            tally.add("half-written", "subscription " + row.id + " has last transaction date '" +
                                          row.lastTransactionDate + "', its newest occurrence is " + *due.rbegin());
        bySubscription.erase(row.id);
    }
    for (const auto& [sub, dates] : bySubscription)
        if (!sub.empty())
            tally.add("half-written",
                      std::to_string(dates.size()) + " occurrences of " + sub + ", which is not stored");
}

}  // namespace

TEST(KilledSessions, NoAcknowledgedWriteIsLostAndNothingIsHalfWritten) {
    REQUIRE_TEST_DATABASE();
    auto s = faults::Service::start("killed_sessions");
    const int64_t now = static_cast<int64_t>(::time(nullptr));

    std::vector<Client> clients(kClients);
    for (int i = 0; i < kClients; ++i) {
        Client& c = clients[static_cast<size_t>(i)];
        c.n = i;
        c.user = "user" + std::to_string(i);
        c.auth = s.user(c.user);
        c.plainWallet = s.wallet(c.user, "plain" + std::to_string(i));
        c.subscriptionWallet = s.wallet(c.user, "subs" + std::to_string(i));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> kills{0}, rounds{0};
    std::string killerError;
    std::thread killer([&] {
        try {
            while (!stop.load()) {
                kills += s.terminateSessions();
                ++rounds;
                std::this_thread::sleep_for(kKillEvery);
            }
        } catch (const std::exception& e) {
            killerError = e.what();
        }
    });
    const auto until = SteadyClock::now() + kLoad;
    std::vector<std::thread> threads;
    for (auto& c : clients) threads.emplace_back([&s, &c, now, until] { Load(s, c, now, until).run(); });
    for (auto& t : threads) t.join();
    stop = true;
    killer.join();
    ASSERT_EQ(killerError, "");

    Tally tally;
    std::map<int, int> statuses;
    std::map<std::string, int> refused;
    int requests = 0;
    for (const Client& c : clients) {
        for (const auto& [status, n] : c.statuses) statuses[status] += n;
        for (const auto& [op, n] : c.refused) refused[op] += n;
        requests += c.requests;
        for (const auto& f : c.faults) tally.add("wrong answer", "client " + std::to_string(c.n) + ": " + f);
        checkRecords(c.transactions, storedTransactions(s, c.plainWallet), "transaction", tally);
        checkRecords(c.subscriptions, storedSubscriptions(s, c.subscriptionWallet), "subscription", tally);
        checkOccurrences(c, storedSubscriptions(s, c.subscriptionWallet), storedTransactions(s, c.subscriptionWallet),
                         tally);
    }
    std::cout << requests << " requests, " << statuses[200] << " answered 200, " << statuses[503] << " answered 503; "
              << kills.load() << " sessions ended in " << rounds.load() << " rounds\n";
    for (const auto& [op, n] : refused) std::cout << "  " << op << ": " << n << " not answered 200\n";

    for (const char* kind : {"acknowledged and missing", "stored twice", "half-written", "acknowledged write lost",
                             "stored unasked", "changed unasked", "wrong answer"})
        tally.expectNone(kind);
    // The faults did happen, and the service kept serving through them.
    EXPECT_GT(kills.load(), 0);
    EXPECT_GT(statuses[503], 0);
    EXPECT_GT(statuses[200], requests / 2);
}
