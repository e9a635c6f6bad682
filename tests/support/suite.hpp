#pragma once
// A test suite that shares one running service: started before the suite's
// first test, stopped after its last, every test skipped without a test
// database. ctest runs a suite's cases in one process, one after the other,
// so they share it for real: each registers accounts of its own names.
// Derive from ApiSuite and start it under the suite's database prefix (and
// StartOptions when the service needs settings of its own):
//
//   class Export : public harness::ApiSuite {
//   protected:
//       static void SetUpTestSuite() { start("export"); }
//   };
//
// The helpers: api() (the RunningApi), sql(statement), count(statement)
// (the first cell of the answer as a number), typeId("gain") (the seeded
// transaction or subscription type with that code), user("alice") (signUp)
// and wallet(alice, "name") (a new wallet of hers, its id).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "support/harness.hpp"

namespace harness {

class ApiSuite : public testing::Test {
protected:
    static void start(std::string_view databasePrefix, const StartOptions& options = {}) {
        if (testDatabaseURL().empty()) return;
        api_ = std::make_unique<RunningApi>(startApi(databasePrefix, options));
        types_ = catalogueIds(api_->databaseURL, "transactionTypes");
        types_.merge(catalogueIds(api_->databaseURL, "subscriptionTypes"));
    }
    static void TearDownTestSuite() {
        api_.reset();
        types_.clear();
    }
    void SetUp() override { REQUIRE_TEST_DATABASE(); }

    static const RunningApi& api() { return *api_; }
    static SqlRows sql(const std::string& statement) { return querySql(api_->databaseURL, statement); }
    static int64_t count(const std::string& statement) { return std::stoll(sql(statement).at(0, 0)); }
    static const std::string& typeId(const std::string& code) { return types_.at(code); }
    static SignedUp user(const std::string& name) { return signUp(*api_, name); }
    static std::string wallet(const SignedUp& owner, const std::string& name) {
        auto r = api_->request("POST", "/v1/wallet", "{\"name\":" + jsonQuote(name) + "}", owner.auth);
        if (r.status != 200) throw detail::failure("wallet " + name + ": " + r.body);
        return r.json()["id"].GetString();
    }

private:
    inline static std::unique_ptr<RunningApi> api_;
    inline static std::map<std::string, std::string> types_;
};

}  // namespace harness
