#pragma once
#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/platform/http/admission.hpp"
#include "pkg/platform/http/http.hpp"

namespace platform::http::detail {

class Session;

// What every connection shares. Beyond the settings, only counters, the
// body budget and the list of open connections change while serving; the
// list is what lets a new connection, or a stop, close idle ones.
struct Shared {
    Shared(const Engine& e, const ServerOptions& o, Admission& a) : engine(e), opts(o), admission(a) {}
    const Engine& engine;
    const ServerOptions& opts;
    Admission& admission;
    BodyBudget budget{opts.bodyBudget};
    std::atomic<size_t> connections{0};
    std::atomic<bool> stopping{false};
    // A stop was asked for: set from then on, through the drain delay
    // (while serving goes on) and the drain itself.
    std::atomic<bool> stopAsked{false};

    struct Entry {
        Session* session;
        std::weak_ptr<Session> owner;
    };
    std::mutex sessionsMu;
    std::list<Entry> sessions;  // oldest connection first

    // Set when a stop's drain limit has run out: streamed answers still
    // going are cut.
    std::atomic<bool> cutStreams{false};

    void fault(const std::string& line) const {
        if (opts.onFault) {
            try {
                opts.onFault(line);
            } catch (...) {
            }
        }
    }
    // Closes the oldest connection that waits for its next request; false
    // when there is none.
    bool closeOneIdle();
    // Closes every connection that waits for its next request.
    void closeAllIdle();
    // Wakes every streamed answer that waits for its reader, to find
    // `cutStreams` set.
    void cutAllStreams();
};

}  // namespace platform::http::detail
