#include "pkg/services/streams.hpp"

namespace services {

StreamPlaces::Place& StreamPlaces::Place::operator=(Place&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = o.owner_;
        caller_ = std::move(o.caller_);
        o.owner_ = nullptr;
    }
    return *this;
}

void StreamPlaces::Place::release() {
    if (owner_) owner_->give(caller_);
    owner_ = nullptr;
}

StreamPlaces::Place StreamPlaces::take(const std::string& caller) {
    std::lock_guard lock(mu_);
    if (held_ >= total_) return {};
    size_t& mine = byCaller_[caller];
    if (mine >= perCaller_) {
        if (mine == 0) byCaller_.erase(caller);
        return {};
    }
    ++mine;
    ++held_;
    return Place(this, caller);
}

void StreamPlaces::give(const std::string& caller) {
    std::lock_guard lock(mu_);
    --held_;
    // Callers without a place leave no entry behind, so the map stays as
    // small as the number of answers streaming now.
    if (auto it = byCaller_.find(caller); it != byCaller_.end() && --it->second == 0) byCaller_.erase(it);
}

size_t StreamPlaces::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

}  // namespace services
