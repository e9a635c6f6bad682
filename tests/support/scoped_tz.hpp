#pragma once
// Sets TZ for the life of the object and restores the previous value, so a
// test can read instants in a named zone.
#include <cstdlib>
#include <ctime>
#include <string>

namespace harness {

struct ScopedTZ {
    std::string old;
    bool had;
    explicit ScopedTZ(const char* tz) {
        const char* o = std::getenv("TZ");
        had = o != nullptr;
        if (had) old = o;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTZ() {
        if (had) setenv("TZ", old.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    ScopedTZ(const ScopedTZ&) = delete;
    ScopedTZ& operator=(const ScopedTZ&) = delete;
};

}  // namespace harness
