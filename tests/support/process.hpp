#pragma once
// The service as a child process: free ports, the start with a controlled
// environment, its output, signals and exit (see harness.hpp for the overview).
#include "support/document_check.hpp"
#include "support/harness_base.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

// ---------------------------------------------------------------- helpers

// Starts `argv` (its first word a path) with the file actions `fa`, with
// `env` in front of this process's own environment, under timeout(1) for
// `seconds`. Its pid, or -1 when it could not be started.
inline pid_t spawnBounded(std::vector<std::string> argv, const posix_spawn_file_actions_t& fa,
                          std::vector<std::string> env, int seconds) {
    argv.insert(argv.begin(), {"/usr/bin/timeout", "-k", "5", std::to_string(seconds)});
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), envp.data()) == 0 ? pid : -1;
}

// Waits for a child and gives its exit status (128 + the signal that ended it).
inline int exitStatus(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// ---------------------------------------------------------------- ports

// A port nobody listens on now. Chosen below the kernel's ephemeral range so
// that outgoing connections (to PostgreSQL, to the service) cannot take it
// between this call and the service's listen.
inline int freePort() {
    std::random_device rd;
    std::uniform_int_distribution<int> pick(15000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int port = pick(rd);
        bool free = true;
        for (int family : {AF_INET, AF_INET6}) {
            detail::Fd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (s.fd < 0) continue;  // no IPv6 on this host
            int rc;
            if (family == AF_INET) {
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(port));
                a.sin_addr.s_addr = htonl(INADDR_ANY);
                rc = ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            } else {
                int only = 1;
                ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
                sockaddr_in6 a{};
                a.sin6_family = AF_INET6;
                a.sin6_port = htons(static_cast<uint16_t>(port));
                a.sin6_addr = in6addr_any;
                rc = ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
                if (rc != 0 && errno == EADDRNOTAVAIL) rc = 0;
            }
            if (rc != 0) free = false;
        }
        if (free) return port;
    }
    throw detail::failure("no free port found");
}

// ---------------------------------------------------------------- process

// libfaketime's preload library, or "" when faketime is not installed.
inline std::string faketimeLibrary() {
    std::error_code ec;
    for (const char* p :
         {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1", "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
          "/usr/lib/faketime/libfaketime.so.1", "/usr/local/lib/faketime/libfaketime.so.1"})
        if (std::filesystem::exists(p, ec)) return p;
    std::filesystem::directory_iterator lib("/usr/lib", ec);
    if (!ec)
        for (const auto& d : lib) {
            auto candidate = d.path() / "faketime" / "libfaketime.so.1";
            if (std::filesystem::exists(candidate, ec)) return candidate.string();
        }
    return "";
}

// Fields have initializers so that designated initializers may name any
// subset, e.g. ApiOptions{.fakeTime = "@2024-01-10 12:00:00"}.
struct ApiOptions {
    std::string workDir{};            // "" = fresh empty temporary directory
    std::string fakeTime{};           // "" = real clock; else FAKETIME, e.g. "@2024-01-10 12:00:00"
    std::string binary{};             // "" = API_BINARY
    std::vector<std::string> args{};  // extra command-line words (the service takes none)
};

class ApiProcess {
public:
    explicit ApiProcess(const Env& env = {}, ApiOptions options = {}) {
        files_ = detail::makeTempDir("api-harness");
        if (options.workDir.empty()) {
            workDir_ = files_ / "work";
            std::filesystem::create_directory(workDir_);
        } else {
            workDir_ = options.workDir;
        }
        if (options.binary.empty()) {
#ifdef API_BINARY
            options.binary = API_BINARY;
#else
            throw detail::failure("no binary given and API_BINARY is not defined");
#endif
        }
#ifdef API_BINARY
        if (options.binary == API_BINARY) detail::checkAnswersOn(env);
#endif
        binary_ = options.binary;
        start(env, options);
    }

    ApiProcess(ApiProcess&& o) noexcept
        : pid_(std::exchange(o.pid_, -1)),
          status_(o.status_),
          files_(std::move(o.files_)),
          workDir_(std::move(o.workDir_)),
          binary_(std::move(o.binary_)) {
        o.files_.clear();
    }
    ApiProcess& operator=(ApiProcess&&) = delete;
    ApiProcess(const ApiProcess&) = delete;
    ApiProcess& operator=(const ApiProcess&) = delete;

    ~ApiProcess() {
        if (files_.empty()) return;  // moved from
        stop();
        if (::testing::Test::HasFailure()) dumpOutput();
        std::error_code ec;
        std::filesystem::remove_all(files_, ec);
    }

    pid_t pid() const { return pid_; }
    const std::filesystem::path& workDir() const { return workDir_; }
    std::filesystem::path stdoutPath() const { return files_ / "stdout"; }
    std::filesystem::path stderrPath() const { return files_ / "stderr"; }
    std::string stdoutText() const { return detail::readFile(stdoutPath()); }
    std::string stderrText() const { return detail::readFile(stderrPath()); }

    bool running() {
        reap(false);
        return !status_;
    }

    // True once this very process listens on `port`.
    bool waitForPort(int port, Millis timeout = Millis(15000)) {
        auto deadline = detail::Clock::now() + timeout;
        for (;;) {
            if (!running()) return false;
            auto inodes = detail::listeningInodes(port);
            if (!inodes.empty() && detail::ownsSocket(pid_, inodes)) return true;
            if (detail::Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(Millis(10));
        }
    }

    // Exit status, 128+N when ended by signal N; nullopt on timeout.
    std::optional<int> waitForExit(Millis timeout = Millis(15000)) {
        auto deadline = detail::Clock::now() + timeout;
        for (;;) {
            reap(false);
            if (status_) return status_;
            if (detail::Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(Millis(5));
        }
    }

    void sendSignal(int sig) {
        if (running()) ::kill(pid_, sig);
    }

    void stop() {
        if (pid_ <= 0) return;
        if (running()) ::kill(pid_, SIGKILL);
        reap(true);
    }

    // Prints the tail of both captures to stderr (done on failed tests).
    void dumpOutput(size_t tail = 4000) const {
        auto show = [&](const char* name, const std::string& text) {
            std::cerr << "---- " << binary_ << " " << name << " (pid " << pid_ << ")"
                      << (text.size() > tail ? ", last part" : "") << " ----\n"
                      << (text.size() > tail ? text.substr(text.size() - tail) : text)
                      << (text.empty() || text.back() == '\n' ? "" : "\n");
        };
        show("stdout", stdoutText());
        show("stderr", stderrText());
    }

private:
    void start(const Env& given, const ApiOptions& options) {
        static constexpr std::string_view stripped[] = {"DATABASE_URL", "PORT",       "ACCESS_SECRET", "SECRET_CODE",
                                                        "API_MODE",     "ACCESS_LOG", "METRICS_ADDR"};
        // Metrics off unless a test asks: parallel processes would all reach
        // for the one default port.
        Env env{{"METRICS_ADDR", ""}};
        for (char** e = environ; *e; ++e) {
            std::string_view kv(*e);
            auto eq = kv.find('=');
            if (eq == std::string_view::npos) continue;
            std::string key(kv.substr(0, eq));
            if (std::find(std::begin(stripped), std::end(stripped), key) != std::end(stripped)) continue;
            env[key] = std::string(kv.substr(eq + 1));
        }
        if (!options.fakeTime.empty()) {
            std::string lib = faketimeLibrary();
            if (lib.empty()) throw detail::failure("libfaketime.so.1 not found (install faketime)");
            env["LD_PRELOAD"] = env.count("LD_PRELOAD") ? lib + ":" + env["LD_PRELOAD"] : lib;
            env["FAKETIME"] = options.fakeTime;
            env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
            // A sanitized build insists on its runtime coming first, and the
            // preload puts libfaketime ahead of it. A leak report cannot be
            // written under libfaketime (it aborts with a futex error
            // instead), so leaks are left to the runs on the real clock.
            auto& asan = env["ASAN_OPTIONS"];
            asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0:detect_leaks=0");
        }
        for (const auto& [k, v] : given) env[k] = v;

        std::vector<std::string> envText;
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : envText) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argText{binary_};
        argText.insert(argText.end(), options.args.begin(), options.args.end());
        std::vector<char*> argv;
        for (auto& s : argText) argv.push_back(s.data());
        argv.push_back(nullptr);

        detail::Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        detail::Fd out(::open(stdoutPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        detail::Fd err(::open(stderrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (in.fd < 0 || out.fd < 0 || err.fd < 0) throw detail::sysFailure("open capture files");
        std::string dir = workDir_.string();
        pid_t parent = ::getpid();

        pid_t pid = ::fork();
        if (pid < 0) throw detail::sysFailure("fork");
        if (pid == 0) {
            // Only async-signal-safe calls from here on: the parent may have
            // other threads holding locks.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);
            ::signal(SIGPIPE, SIG_DFL);
            if (::dup2(in.fd, 0) < 0 || ::dup2(out.fd, 1) < 0 || ::dup2(err.fd, 2) < 0) ::_exit(126);
            ::close_range(3, ~0U, 0);
            if (::chdir(dir.c_str()) != 0) {
                static constexpr char msg[] = "harness: cannot enter the working directory\n";
                [[maybe_unused]] auto w = ::write(2, msg, sizeof msg - 1);
                ::_exit(126);
            }
            ::execve(argv[0], argv.data(), envp.data());
            static constexpr char msg[] = "harness: exec failed\n";
            [[maybe_unused]] auto w = ::write(2, msg, sizeof msg - 1);
            ::_exit(127);
        }
        pid_ = pid;
    }

    void reap(bool block) {
        if (pid_ <= 0 || status_) return;
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path files_;
    std::filesystem::path workDir_;
    std::string binary_;
};

inline void writeFile(const std::filesystem::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw detail::failure("cannot write " + p.string());
}

}  // namespace harness
