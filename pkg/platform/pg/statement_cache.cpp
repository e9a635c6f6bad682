// The session's statement cache: which statements the server has prepared
// on it, the least recently used ones dropped beyond the cache's size.
#include "pkg/platform/pg/internal.hpp"

namespace platform::pg::detail {

const std::string* Conn::cached(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return &it->second->name;
}

void Conn::remember(std::string key, std::string name) {
    if (index_.count(key) != 0) {
        // Prepared twice in one pipeline: keep the first.
        dealloc_.push_back(std::move(name));
        return;
    }
    lru_.push_front(Entry{std::move(key), std::move(name)});
    index_.emplace(lru_.front().key, lru_.begin());
    while (lru_.size() > cap_) {
        // The server side is dropped at the next pipeline that starts
        // outside a transaction: a DEALLOCATE sent now could land in an
        // aborted transaction and fail.
        Entry& last = lru_.back();
        dealloc_.push_back(std::move(last.name));
        index_.erase(last.key);
        lru_.pop_back();
    }
}

void Conn::forget(const std::string& key, bool deallocate) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    auto node = it->second;
    index_.erase(it);
    if (deallocate) dealloc_.push_back(std::move(node->name));
    lru_.erase(node);
}

}  // namespace platform::pg::detail
