/*
 * Opens TCP connections to loopback and moves bytes over them under one absolute deadline, and
 * reads /proc to tell which process listens on a port. A caller fixes a steady-clock deadline once
 * and passes it to connectLoopback, sendAll and readSome in that order, so the whole exchange
 * shares one time budget. The socket stays non-blocking throughout, and waiting happens in poll.
 * Failures of the test's own setup are thrown with a "harness: " prefix, while a refused
 * connection, a lost peer or a passed deadline comes back as a value.
 */
#pragma once
// What the harness's headers share: the environment and header types, the
// test secrets, and the small helpers for files, sockets and /proc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace harness {

using Env = std::map<std::string, std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Millis = std::chrono::milliseconds;

inline constexpr std::string_view kAccessSecret = "harness-access-secret";
inline constexpr std::string_view kSecretCode = "harness-secret-code";

namespace detail {

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
inline std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

inline bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

inline std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

inline std::runtime_error failure(std::string what) { return std::runtime_error("harness: " + what); }

// Reads errno at the time of the call, so it has to follow the failed system call directly.
inline std::runtime_error sysFailure(const std::string& what) { return failure(what + ": " + std::strerror(errno)); }

// Owns one file descriptor.
struct Fd {
    // -1 means that nothing is owned; 0 is a valid descriptor and is closed like the rest.
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    // The source is left at -1, so that its destructor does not close the descriptor a second
    // time.
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        // Without this check a self-move would close the descriptor it is meant to keep.
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

using Clock = std::chrono::steady_clock;

inline int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    // A negative timeout would make poll wait forever, so a passed deadline becomes 0, which only
    // checks once. Fractions are cut off: 0.9 ms left gives 0.
    return left < 0 ? 0 : static_cast<int>(left);
}

// Connects to 127.0.0.1:port; invalid Fd when refused or timed out.
inline Fd connectLoopback(int port, Clock::time_point deadline) {
    // SOCK_NONBLOCK lets connect return at once with EINPROGRESS, so that the deadline can bound
    // the wait. sendAll and readSome rely on it too: on a blocking socket, recv could wait past
    // any deadline.
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.fd < 0) throw sysFailure("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return s;
    if (errno != EINPROGRESS) return Fd{};
    pollfd p{s.fd, POLLOUT, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return Fd{};
    // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected,
    // otherwise an error such as ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return Fd{};
    return s;
}

// Sends everything unless the peer goes away; false when it did.
inline bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would by default end the whole test process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // The kernel may take only part of the data; the next round sends what is left.
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            // A send buffer that stays full until the deadline also gives false.
            if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

enum class ReadResult { Data, Eof, Timeout };

// Appends the result of one successful recv, at most 16384 bytes, and leaves earlier content of
// `into` in place. It tries recv before poll, so bytes already queued are delivered even when the
// deadline has passed.
inline ReadResult readSome(int fd, std::string& into, Clock::time_point deadline) {
    for (;;) {
        char buf[16384];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            return ReadResult::Data;
        }
        if (n == 0) return ReadResult::Eof;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, remainingMs(deadline));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return ReadResult::Timeout;
            continue;
        }
        return ReadResult::Eof;  // reset by peer counts as the end
    }
}

// A file that cannot be opened reads as "", the same as an empty one.
inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::filesystem::path makeTempDir(std::string_view stem) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + std::string(stem) + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
    // Removing the directory is left to the caller.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw sysFailure("mkdtemp " + tmpl);
    return std::filesystem::path(buf.data());
}

// `n` counts digits, not bytes: 8 gives 8 characters, or 32 random bits.
inline std::string randomHex(size_t n) {
    std::random_device rd;
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += digits[rd() % 16];
    return out;
}

// Socket inodes of the TCP sockets listening on `port` (IPv4 and IPv6).
inline std::vector<std::string> listeningInodes(int port) {
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream cols(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            cols >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            if (state != "0A") continue;  // LISTEN
            auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
        }
    }
    return inodes;
}

// Compares the links in /proc/<pid>/fd, which read "socket:[12345]" for a socket, with the inodes
// from listeningInodes. A process that is gone, or whose directory may not be read, counts as not
// owning the socket.
inline bool ownsSocket(pid_t pid, const std::vector<std::string>& inodes) {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec) return false;
    for (const auto& entry : it) {
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        // A descriptor can be closed between the listing and this read; it is passed over.
        if (ec) continue;
        for (const auto& inode : inodes)
            if (target.string() == "socket:[" + inode + "]") return true;
    }
    return false;
}

}  // namespace detail

}  // namespace harness
