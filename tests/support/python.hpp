#pragma once
// Runs a Python snippet against an independent implementation. The snippet
// exits with status 3 when the module it needs is missing; the test then
// skips.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace testpy {

struct Result {
    int status = -1;  // exit status, -1 when no interpreter could run
    std::string out;
};

inline Result runOnce(const std::string& interpreter, const std::string& script, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> argv{interpreter, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, interpreter.c_str(), &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    Result r;
    if (rc != 0) {
        ::close(fds[0]);
        return r;
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Debian's interpreter first: that is where the distribution's modules live.
inline Result run(const std::string& script, const std::vector<std::string>& args) {
    Result r;
    for (const char* interp : {"/usr/bin/python3", "python3"}) {
        r = runOnce(interp, script, args);
        if (r.status != -1 && r.status != 3 && r.status != 127) return r;
    }
    return r;
}

inline bool unavailable(const Result& r) { return r.status == -1 || r.status == 3 || r.status == 127; }

}  // namespace testpy
