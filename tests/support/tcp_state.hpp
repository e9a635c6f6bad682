#pragma once
// What a test can see of the loopback connections of a server that runs
// inside its own process, for when it must know the server has done
// something before it goes on and the server keeps no count to ask: the
// server's end of each connection is one of this process's descriptors, so
// the kernel says whether the server has read all a client sent, or still
// holds its connection. Wait on these with harness::eventually.
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <vector>

namespace harness::tcp {

namespace detail {

inline int portOf(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    return 0;
}

inline int sidePort(int fd, bool peer) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return rc == 0 ? portOf(a) : 0;
}

}  // namespace detail

inline int localPort(int fd) { return detail::sidePort(fd, false); }

// This process's connected TCP descriptors on local port `serverPort`, and
// from client port `clientPort` when that is not 0: the server's ends.
inline std::vector<int> serverEnds(int serverPort, int clientPort = 0) {
    std::vector<int> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    const int own = ::dirfd(dir);
    while (const dirent* d = ::readdir(dir)) {
        if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
        const int fd = std::atoi(d->d_name);
        int type = 0;
        socklen_t len = sizeof type;
        if (fd == own || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
        if (localPort(fd) != serverPort) continue;
        const int peer = detail::sidePort(fd, true);  // 0: listening, or reset
        if (peer != 0 && (clientPort == 0 || peer == clientPort)) out.push_back(fd);
    }
    ::closedir(dir);
    return out;
}

// True once everything sent on `client` has left it and the server on
// `serverPort` has read it all (it has the request, or the part sent so far).
inline bool serverTookAll(int client, int serverPort) {
    int queued = 0;
    if (::ioctl(client, SIOCOUTQ, &queued) != 0 || queued != 0) return false;
    const auto ends = serverEnds(serverPort, localPort(client));
    if (ends.empty()) return false;  // not accepted yet
    for (int fd : ends) {
        int unread = 0;
        if (::ioctl(fd, SIOCINQ, &unread) != 0 || unread != 0) return false;
    }
    return true;
}

// Bytes that have arrived at `fd` and wait to be read.
inline int unread(int fd) {
    int n = 0;
    return ::ioctl(fd, SIOCINQ, &n) == 0 ? n : 0;
}

}  // namespace harness::tcp
