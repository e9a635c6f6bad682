// Scale-out: scripts/cluster runs two service processes behind haproxy and
// pgbouncer in transaction mode, kills and restarts one under a mixed load,
// and checks what was stored. This test runs it and reports its output.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

bool installed(const char* program) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
    return false;
}

TEST(Cluster, TwoProcessesBehindPoolerAndBalancerSurviveAKill) {
    for (const char* p : {"pgbouncer", "haproxy", "psql", "python3", "timeout"})
        if (!installed(p)) GTEST_SKIP() << p << " is not installed (scripts/setup installs it)";
    // Bounded: the load lasts 20 s; every wait in the script is bounded too,
    // and timeout ends the whole run (the script then stops what it started).
    const std::string cmd = std::string("timeout -s TERM 240 ") + API_SOURCE_DIR + "/scripts/cluster --api " +
                            API_BINARY + " --seconds 20 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 4096> buf{};
    while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("cluster-load: all checks passed"), std::string::npos) << out;
    // The figures, for the test log.
    std::printf("%s", out.c_str());
}

}  // namespace
