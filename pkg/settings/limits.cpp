/*
 * Turns the limit texts of Settings into numbers by running one table of names, ranges and targets
 * through a single checker. Values are parsed into local variables that start at the defaults, and
 * reach the caller's Limits only after every text has passed. The first bad text ends the run with
 * a message.
 */
#include "pkg/settings/limits.hpp"

#include <charconv>

namespace settings {
namespace {

// A whole number from `least` to `most`; false when the text is another.
bool whole(const std::string& t, unsigned long least, unsigned long most, unsigned long& out) {
    unsigned long v = 0;
    // from_chars takes no leading space or sign for an unsigned type and reports overflow through
    // ec. The check on end refuses trailing text, so "5s" fails although 5 was read.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || v < least || v > most) return false;
    out = v;
    return true;
}

std::string invalid(const char* name, const std::string& text, unsigned long least, unsigned long most) {
    return std::string(name) + " must be a whole number from " + std::to_string(least) + " to " + std::to_string(most) +
           ", not \"" + text + "\"";
}

}  // namespace

std::string ParseLimits(const Settings& s, Limits& out) {
    // Starts from the defaults, so after a refusal the caller holds these and no half-applied mix.
    out = Limits{};
    struct Field {
        const char* name;
        const std::string& text;
        unsigned long least, most;
        unsigned long* into;
    };
    unsigned long rate = out.bodyMinRate, delay = 0, failures = out.loginMaxFailures,
                  window = static_cast<unsigned long>(out.loginWindow.count()),
                  perAddress = out.loginFailuresPerAddress, registrations = 0;
    const Field fields[] = {
        {"HTTP_BODY_MIN_RATE", s.httpBodyMinRate, 0, 1ul << 30, &rate},
        {"HTTP_DRAIN_DELAY", s.httpDrainDelay, 0, 3600, &delay},
        {"LOGIN_MAX_FAILURES", s.loginMaxFailures, 1, 1'000'000, &failures},
        {"LOGIN_WINDOW", s.loginWindow, 1, 7ul * 86400, &window},
        {"LOGIN_FAILURES_PER_ADDRESS", s.loginFailuresPerAddress, 1, 1'000'000'000, &perAddress},
        {"REGISTER_RATE_PER_ADDRESS", s.registerRatePerAddress, 1, 1'000'000'000, &registrations},
    };
    // An empty text skips the parser, which would refuse it, and leaves the default standing.
    for (const Field& f : fields)
        if (!f.text.empty() && !whole(f.text, f.least, f.most, *f.into))
            return invalid(f.name, f.text, f.least, f.most);
    out.bodyMinRate = rate;
    out.drainDelay = std::chrono::seconds(delay);
    // The table's upper bounds, at most 1'000'000'000, keep these casts to unsigned from losing
    // digits.
    out.loginMaxFailures = static_cast<unsigned>(failures);
    out.loginWindow = std::chrono::seconds(window);
    out.loginFailuresPerAddress = static_cast<unsigned>(perAddress);
    out.registerRatePerAddress = static_cast<unsigned>(registrations);
    return {};
}

}  // namespace settings
