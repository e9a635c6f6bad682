#include "pkg/platform/password/password.hpp"

#include <crypt.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "pkg/platform/compute/compute.hpp"

namespace platform::password {
namespace {

// bcrypt reads no more than this many bytes of a password. Cutting longer
// ones here gives the same hash and keeps libcrypt from refusing very long
// passphrases outright.
constexpr size_t kMaxBytes = 72;
constexpr unsigned long kCost = 10;
constexpr size_t kHashLength = 60;
constexpr int kSaltBytes = 16;

bool randomBytes(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::getrandom(buf + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

// Hashes and checks handed to the compute threads and not yet done.
std::atomic<size_t>& pending() {
    static std::atomic<size_t> count{0};
    return count;
}

// Hashes and checks run since start.
std::atomic<uint64_t>& runs() {
    static std::atomic<uint64_t> count{0};
    return count;
}

// The password as bcrypt sees it, wiped when it goes out of scope.
struct Phrase {
    explicit Phrase(std::string_view password) : text(password.substr(0, kMaxBytes)) {}
    ~Phrase() { ::explicit_bzero(text.data(), text.size()); }
    Phrase(const Phrase&) = delete;
    Phrase& operator=(const Phrase&) = delete;
    std::string text;
};

std::optional<std::string> runCrypt(std::string_view password, const char* setting) {
    const Phrase phrase(password);
    // crypt_data is tens of KiB: too big for a request thread's stack. Value
    // initialisation zeroes it, as libcrypt asks before first use.
    auto data = std::make_unique<crypt_data>();
    const char* out = nullptr;
    // A hash takes tens of milliseconds of one processor: a request's
    // coroutine hands it to the compute threads, so that its network thread
    // goes on serving other requests meanwhile.
    pending().fetch_add(1, std::memory_order_relaxed);
    runs().fetch_add(1, std::memory_order_relaxed);
    platform::compute::Run(
        [&] { out = ::crypt_rn(phrase.text.c_str(), setting, data.get(), static_cast<int>(sizeof(crypt_data))); });
    pending().fetch_sub(1, std::memory_order_relaxed);
    // Failures come back as null or as a token starting with '*'.
    if (out == nullptr || out[0] == '*') return std::nullopt;
    return std::string(out);
}

bool isBcryptChar(char c) {
    return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// "$2a$NN$" (or 2b, 2y), a cost of 04..31, then 22 salt and 31 hash characters.
bool isBcryptHash(std::string_view s) {
    if (s.size() != kHashLength) return false;
    if (s[0] != '$' || s[1] != '2' || (s[2] != 'a' && s[2] != 'b' && s[2] != 'y') || s[3] != '$' || s[6] != '$')
        return false;
    if (s[4] < '0' || s[4] > '9' || s[5] < '0' || s[5] > '9') return false;
    const int cost = (s[4] - '0') * 10 + (s[5] - '0');
    if (cost < 4 || cost > 31) return false;
    for (size_t i = 7; i < s.size(); ++i) {
        if (!isBcryptChar(s[i])) return false;
    }
    return true;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

size_t pendingHashes() { return pending().load(std::memory_order_relaxed); }
uint64_t hashesRun() { return runs().load(std::memory_order_relaxed); }

std::optional<std::string> hash(std::string_view password) {
    if (password.find('\0') != std::string_view::npos) return std::nullopt;
    char salt[kSaltBytes];
    if (!randomBytes(salt, sizeof salt)) return std::nullopt;
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    const char* s = ::crypt_gensalt_rn("$2a$", kCost, salt, kSaltBytes, setting, sizeof setting);
    if (s == nullptr || s[0] == '*') return std::nullopt;
    auto out = runCrypt(password, setting);
    if (!out || !isBcryptHash(*out)) return std::nullopt;
    return out;
}

bool verify(std::string_view password, std::string_view storedHash) {
    if (password.find('\0') != std::string_view::npos) return false;
    if (!isBcryptHash(storedHash)) return false;
    const std::string setting(storedHash);
    const auto computed = runCrypt(password, setting.c_str());
    return computed && equalConstantTime(*computed, storedHash);
}

}  // namespace platform::password
