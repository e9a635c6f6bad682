// A front end on another origin, in a real browser: its cross-origin
// DELETE passes the preflight, and its script can read the headers the
// service exposes.
#include <gtest/gtest.h>

#include <string>

#include "browser.hpp"
#include "support/harness.hpp"

namespace {

TEST(CrossOrigin, AFrontEndElsewhereDeactivatesItsAccount) {
    REQUIRE_TEST_DATABASE();
    harness::StartOptions options;
    options.env["ACCESS_LOG"] = "on";  // every answer then carries an X-Request-Id
    auto api = harness::startApi("crossorigin", options);
    auto alice = harness::signUp(api, "alice");
    const std::string service = "http://127.0.0.1:" + std::to_string(api.port);

    // The front end: a page of its own origin (another port) whose script
    // calls the service and writes what it could read into the page.
    const std::string script =
        "fetch('" + service + "/v1/auth/deactivate', {method: 'DELETE', headers: {'Authorization': " +
        harness::jsonQuote(alice.auth.at(0).second) +
        "}}).then(async (r) => { document.getElementById('out').textContent = JSON.stringify({status: r.status, "
        "requestId: r.headers.get('X-Request-Id'), body: await r.text()}); }, (e) => { "
        "document.getElementById('out').textContent = 'refused: ' + e; });";
    const std::string html =
        "<!DOCTYPE html><html><body><pre id=\"out\"></pre><script>" + script + "</script></body></html>";
    browser::TinyServer frontEnd([&html](const std::string&) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
               std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html;
    });

    const browser::Page page = browser::load("http://127.0.0.1:" + std::to_string(frontEnd.port()) + "/",
                                             "document.getElementById('out').textContent !== ''");
    ASSERT_TRUE(page.held) << page.output.substr(0, 3000);
    const size_t from = page.dom.find("<pre id=\"out\">") + 14;
    const std::string out = page.dom.substr(from, page.dom.find("</pre>", from) - from);
    ASSERT_EQ(out.rfind("{", 0), 0u) << out;
    const auto seen = harness::parseJson(out);
    EXPECT_EQ(seen["status"].GetInt(), 200) << out;
    EXPECT_EQ(seen["body"].GetString(), std::string(R"({"message":"User successfully deactivated."})"));
    ASSERT_TRUE(seen["requestId"].IsString()) << "X-Request-Id is not exposed: " << out;
    EXPECT_FALSE(std::string(seen["requestId"].GetString()).empty());
    EXPECT_EQ(
        harness::querySql(api.databaseURL, "SELECT coalesce(is_active, false) FROM users WHERE id = '" + alice.id + "'")
            .at(0, 0),
        "f");
}

}  // namespace
