// Preloaded into the service by bench/reuseport only: every TCP listener
// is bound with SO_REUSEPORT, so that several processes share one port and
// the kernel spreads the connections among them, and the processor count
// the process sees (its network threads, compute threads and default pool
// size follow it) is SHIM_NPROCS.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

int bind(int fd, const struct sockaddr *addr, socklen_t len) {
    static int (*realBind)(int, const struct sockaddr *, socklen_t);
    if (!realBind) realBind = dlsym(RTLD_NEXT, "bind");
    int type = 0;
    socklen_t tl = sizeof type;
    if (addr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6) &&
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    return realBind(fd, addr, len);
}

static int nprocs(void) {
    const char *v = getenv("SHIM_NPROCS");
    int n = v ? atoi(v) : 0;
    return n > 0 ? n : 1;
}
int get_nprocs(void) { return nprocs(); }
int get_nprocs_conf(void) { return nprocs(); }
