// Counts the allocation calls of the process it is preloaded into (malloc,
// calloc, realloc and the aligned ones; operator new goes through malloc).
// On SIGUSR2 the total so far is written, as decimal text, over the file
// ALLOC_COUNT_OUT names. Counters are spread over padded slots, one per
// thread in turn, so that counting does not make the threads contend.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kSlots = 64 };
static struct {
    _Atomic unsigned long long n;
    char pad[56];
} slots[kSlots];
static _Atomic unsigned nextSlot;
static __thread int slot = -1;
static int outFd = -1;

static void count(void) {
    if (slot < 0) slot = (int)(atomic_fetch_add(&nextSlot, 1) % kSlots);
    atomic_fetch_add_explicit(&slots[slot].n, 1, memory_order_relaxed);
}

static void *(*realMalloc)(size_t);
static void *(*realCalloc)(size_t, size_t);
static void *(*realRealloc)(void *, size_t);
static int (*realPosixMemalign)(void **, size_t, size_t);
static void *(*realAlignedAlloc)(size_t, size_t);
static void *(*realMemalign)(size_t, size_t);

// dlsym may itself call calloc before the real one is known.
static char early[4096];
static size_t earlyUsed;

static void dump(int sig) {
    (void)sig;
    unsigned long long total = 0;
    for (int i = 0; i < kSlots; ++i) total += atomic_load_explicit(&slots[i].n, memory_order_relaxed);
    char buf[24];
    int len = 0;
    char digits[24];
    do {
        digits[len++] = (char)('0' + total % 10);
        total /= 10;
    } while (total);
    for (int i = 0; i < len; ++i) buf[i] = digits[len - 1 - i];
    buf[len++] = '\n';
    if (outFd >= 0) {
        (void)ftruncate(outFd, 0);
        (void)pwrite(outFd, buf, (size_t)len, 0);
    }
}

__attribute__((constructor)) static void init(void) {
    realMalloc = dlsym(RTLD_NEXT, "malloc");
    realCalloc = dlsym(RTLD_NEXT, "calloc");
    realRealloc = dlsym(RTLD_NEXT, "realloc");
    realPosixMemalign = dlsym(RTLD_NEXT, "posix_memalign");
    realAlignedAlloc = dlsym(RTLD_NEXT, "aligned_alloc");
    realMemalign = dlsym(RTLD_NEXT, "memalign");
    const char *out = getenv("ALLOC_COUNT_OUT");
    if (out) outFd = open(out, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = dump;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &sa, NULL);
}

void *malloc(size_t n) {
    if (!realMalloc) realMalloc = dlsym(RTLD_NEXT, "malloc");
    count();
    return realMalloc(n);
}
void *calloc(size_t a, size_t b) {
    if (!realCalloc) {
        size_t n = (a * b + 15) & ~(size_t)15;
        if (earlyUsed + n > sizeof early) return NULL;
        void *p = early + earlyUsed;
        earlyUsed += n;
        return p;
    }
    count();
    return realCalloc(a, b);
}
void *realloc(void *p, size_t n) {
    if (!realRealloc) realRealloc = dlsym(RTLD_NEXT, "realloc");
    count();
    return realRealloc(p, n);
}
int posix_memalign(void **p, size_t a, size_t n) {
    count();
    return realPosixMemalign(p, a, n);
}
void *aligned_alloc(size_t a, size_t n) {
    count();
    return realAlignedAlloc(a, n);
}
void *memalign(size_t a, size_t n) {
    count();
    return realMemalign(a, n);
}
void free(void *p) {
    static void (*realFree)(void *);
    if ((char *)p >= early && (char *)p < early + sizeof early) return;
    if (!realFree) realFree = dlsym(RTLD_NEXT, "free");
    realFree(p);
}
