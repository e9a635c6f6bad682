#include "pkg/platform/http/shared.hpp"

#include <vector>

#include "pkg/platform/http/session.hpp"

namespace platform::http::detail {

bool Shared::closeOneIdle() {
    // Owners are released after the lock: one may be the last.
    std::vector<std::shared_ptr<Session>> keep;
    std::lock_guard lock(sessionsMu);
    for (auto& e : sessions) {
        if (!e.session->idle()) continue;
        auto owner = e.owner.lock();
        if (!owner) continue;
        const bool closed = owner->closeIfIdle();
        keep.push_back(std::move(owner));
        if (closed) return true;
    }
    return false;
}

void Shared::closeAllIdle() {
    std::vector<std::shared_ptr<Session>> keep;
    std::lock_guard lock(sessionsMu);
    for (auto& e : sessions)
        if (e.session->idle())
            if (auto owner = e.owner.lock()) {
                owner->closeIfIdle();
                keep.push_back(std::move(owner));
            }
}

void Shared::cutAllStreams() {
    std::vector<std::shared_ptr<Session>> keep;
    std::lock_guard lock(sessionsMu);
    for (auto& e : sessions)
        if (auto owner = e.owner.lock()) {
            owner->wakeStream();
            keep.push_back(std::move(owner));
        }
}

}  // namespace platform::http::detail
