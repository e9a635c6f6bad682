#pragma once
// Headless Chromium for the tests of this folder: one page loaded until a
// condition holds in it, with its DOM and every request the page made; and
// a tiny loopback server, to serve a page from another origin.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.hpp"

namespace browser {

struct Command {
    int status = -1;
    std::string output;  // standard output and standard error
};

// Runs argv (bounded by timeout(1)) in `dir` and collects its output.
inline Command run(std::vector<std::string> argv, const std::string& dir, int seconds) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    // The linter would otherwise try to reach its maker over the network.
    const pid_t pid = harness::spawnBounded(std::move(argv), fa,
                                            {"REDOCLY_TELEMETRY=off", "REDOCLY_SUPPRESS_UPDATE_NOTICE=true"}, seconds);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    Command c;
    if (pid < 0) {
        ::close(fds[0]);
        return c;
    }
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) c.output.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    c.status = harness::exitStatus(pid);
    return c;
}

// A loopback listener on a thread of its own: each connection gets
// `answer(request line)` (nothing at all when that is empty) and is closed.
// Every request line is kept, in arrival order.
class TinyServer {
public:
    explicit TinyServer(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TinyServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    TinyServer(const TinyServer&) = delete;
    TinyServer& operator=(const TinyServer&) = delete;

    int port() const { return port_; }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string head;
            char buf[4096];
            // The request line and headers, for at most two seconds.
            for (int waited = 0; head.find("\r\n\r\n") == std::string::npos && waited < 40; ++waited) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 50) <= 0) continue;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            const std::string line = head.substr(0, head.find("\r\n"));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(line);
            }
            const std::string reply = answer_(line);
            if (!reply.empty()) (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    std::function<std::string(const std::string&)> answer_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// What a page did: its DOM once the condition held (or the time ran out),
// and each request it or its workers sent, with its outcome: the status,
// "blocked:<why>" when the browser kept it from going out (a content
// policy), or "failed:<error>".
struct Page {
    bool held = false;
    std::string dom;
    std::vector<std::pair<std::string, std::string>> requests;  // url, outcome
    std::vector<std::string> console;
    std::string output;  // everything the loader and the browser printed

    // The requests that went to another machine: any but those to a
    // loopback address, to data: and blob: URLs, and those kept back.
    std::vector<std::string> offMachine() const {
        std::vector<std::string> out;
        for (const auto& [url, outcome] : requests) {
            if (outcome.rfind("blocked:", 0) == 0) continue;
            const size_t scheme = url.find("://");
            if (scheme == std::string::npos) continue;  // data:, blob:, about:
            std::string host = url.substr(scheme + 3);
            host = host.substr(0, host.find('/'));
            if (host.rfind("127.", 0) == 0 || host.rfind("localhost", 0) == 0 || host.rfind("[::1]", 0) == 0) continue;
            out.push_back(url + " (" + outcome + ")");
        }
        return out;
    }
};

// Loads `url` in headless Chromium (through tests/docs/load_page.js) and
// waits, for at most `seconds`, until the script expression `condition`
// holds in the page.
inline Page load(const std::string& url, const std::string& condition, int seconds = 60) {
    const std::string chromium = "/usr/bin/chromium";
    if (::access(chromium.c_str(), X_OK) != 0) throw std::runtime_error("chromium is missing: run scripts/setup");
    auto profile = harness::detail::makeTempDir("chromium");
    const std::string result = (profile / "page.json").string();
    const Command c = run({"/usr/bin/node", std::string(API_SOURCE_DIR) + "/tests/docs/load_page.js", chromium,
                           profile.string(), url, condition, std::to_string(seconds * 1000), result},
                          profile.string(), seconds + 60);
    Page page;
    page.output = c.output;
    const std::string text = c.status == 0 ? harness::detail::readFile(result) : std::string();
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    if (text.empty()) return page;
    const auto doc = harness::parseJson(text);
    page.held = doc["held"].GetBool();
    page.dom = doc["dom"].GetString();
    for (const auto& r : doc["requests"].GetArray())
        page.requests.emplace_back(r["url"].GetString(), r["outcome"].GetString());
    for (const auto& line : doc["console"].GetArray()) page.console.emplace_back(line.GetString());
    return page;
}

}  // namespace browser
