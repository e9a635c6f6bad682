// Many clients at once through the real executable, so that requests of
// several users run side by side on every network thread: guarded reads and
// writes that queue for a pool smaller than the crowd (connections handed
// from one thread's request to another's), logins on the compute threads,
// unguarded pings between them, and the metrics read meanwhile. Each answer must be its own caller's and
// every acknowledged write stored once. Under the thread sanitizer build
// this is the traffic that shows a race between requests.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.hpp"

namespace {

using harness::jsonQuote;

TEST(Crowd, ClientsSideBySideEachGetTheirOwnAnswers) {
    REQUIRE_TEST_DATABASE();
    harness::StartOptions so;
    // The access log and the metrics on too: both are written by every request.
    const int metricsPort = harness::freePort();
    so.env = {
        {"DB_POOL_SIZE", "3"}, {"ACCESS_LOG", "on"}, {"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}};
    auto api = harness::startApi("crowd", so);
    const std::string gain = harness::catalogueIds(api.databaseURL, "transactionTypes").at("gain");

    struct Client {
        std::string name;
        harness::SignedUp user;
        std::string wallet;
    };
    constexpr int kClients = 16, kRounds = 12;
    std::vector<Client> clients;
    for (int i = 0; i < kClients; ++i) {
        Client c{"crowd" + std::to_string(i), {}, {}};
        c.user = harness::signUp(api, c.name);
        auto w = api.request("POST", "/v1/wallet", "{\"name\":" + jsonQuote(c.name + "-wallet") + "}", c.user.auth);
        ASSERT_EQ(w.status, 200) << w.body;
        c.wallet = w.json()["id"].GetString();
        clients.push_back(std::move(c));
    }

    std::mutex mu;
    std::vector<std::string> faults;  // the first few, for the message
    std::atomic<int> faultCount{0};
    auto fault = [&](const std::string& what) {
        if (faultCount++ < 5) {
            std::lock_guard lk(mu);
            faults.push_back(what);
        }
    };
    auto rounds = [&](const Client& c) {
        for (int round = 0; round < kRounds; ++round) {
            auto read = api.request("GET", "/v1/wallet/" + c.wallet, "", c.user.auth);
            if (read.status != 200 || read.json()["id"].GetString() != c.wallet)
                fault(c.name + " wallet read: " + std::to_string(read.status) + " " + read.body);
            auto add =
                api.request("POST", "/v1/transaction",
                            "{\"walletId\":" + jsonQuote(c.wallet) + ",\"transactionTypeId\":" + jsonQuote(gain) +
                                ",\"transactionDate\":\"2024-03-01T12:00:00Z\"" +
                                ",\"amount\":\"1.25\",\"description\":" + jsonQuote(c.name) + "}",
                            c.user.auth);
            if (add.status != 200) fault(c.name + " create: " + std::to_string(add.status) + " " + add.body);
            auto list = api.request("GET", "/v1/transaction", "", c.user.auth);
            if (list.status != 200 || list.body.find(c.name) == std::string::npos)
                fault(c.name + " list: " + std::to_string(list.status) + " " + list.body.substr(0, 200));
            if (round % 4 == 0) {
                auto login = api.request("POST", "/v1/auth/login",
                                         "{\"email\":" + jsonQuote(c.name + "@example.org") +
                                             ",\"password\":" + jsonQuote("pw-" + c.name) + "}");
                if (login.status != 200) fault(c.name + " login: " + std::to_string(login.status));
            }
            auto ping = api.request("GET", "/ping");
            if (ping.status != 200) fault(c.name + " ping: " + std::to_string(ping.status));
            if (round % 3 == 0) {
                auto scrape = harness::http(metricsPort, "GET", "/metrics");
                if (scrape.status != 200) fault(c.name + " metrics: " + std::to_string(scrape.status));
            }
        }
    };
    std::vector<std::thread> threads;
    for (const auto& c : clients)
        threads.emplace_back([&] {
            try {
                rounds(c);
            } catch (const std::exception& e) {  // the service went away mid-request
                fault(c.name + ": " + e.what());
            }
        });
    for (auto& t : threads) t.join();

    EXPECT_EQ(faultCount.load(), 0) << testing::PrintToString(faults);
    EXPECT_TRUE(api.process->running());
    auto stored =
        harness::querySql(api.databaseURL, "SELECT description, count(*) FROM transactions GROUP BY description");
    std::map<std::string, std::string> perClient;
    for (size_t r = 0; r < stored.size(); ++r) perClient[stored.at(r, 0)] = stored.at(r, 1);
    for (const auto& c : clients) EXPECT_EQ(perClient[c.name], std::to_string(kRounds)) << c.name;
}

}  // namespace
