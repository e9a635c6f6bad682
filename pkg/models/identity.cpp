// Identity and timestamps of a new record.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "pkg/models/entities.hpp"

namespace models {
namespace {

// Fills buf from the kernel's cryptographic source. Ids must not be
// guessable, so there is no weaker fallback: failing here is fatal.
void secureRandom(uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = getrandom(buf + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("getrandom failed");
        }
        got += static_cast<size_t>(r);
    }
}

std::string newUUIDv4() {
    uint8_t b[16];
    secureRandom(b, sizeof b);
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(kHex[b[i] >> 4]);
        s.push_back(kHex[b[i] & 0x0F]);
    }
    return s;
}

}  // namespace

void BaseModel::Init(const platform::clock::Clock& clock) {
    const platform::clock::Time now = clock.now();
    Id = newUUIDv4();
    DateCreated = now;
    DateUpdated = now;
}

}  // namespace models
