#pragma once
// Places for answers that keep a pooled connection while their reader takes
// them (an export, a list longer than one batch): a few per caller and a
// share of the pool in all, so that slow readers cannot hold every
// connection the other requests need.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace services {

// Takes an answer's text piece by piece; `last` marks its final piece. A
// single piece marked last is the whole answer, which holds nothing open
// while it goes out. False: nobody takes the rest, the work stops.
using EmitPiece = std::function<bool(std::string_view piece, bool last)>;

class StreamPlaces {
public:
    // At most `perCaller` places for one caller and `total` for all; 0
    // means no place at all.
    StreamPlaces(size_t perCaller, size_t total) : perCaller_(perCaller), total_(total) {}
    StreamPlaces(const StreamPlaces&) = delete;
    StreamPlaces& operator=(const StreamPlaces&) = delete;

    // One place, given back when it is destroyed; empty when none was free.
    class [[nodiscard]] Place {
    public:
        Place() = default;
        Place(Place&& o) noexcept : owner_(o.owner_), caller_(std::move(o.caller_)) { o.owner_ = nullptr; }
        Place& operator=(Place&& o) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { release(); }
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        friend class StreamPlaces;
        Place(StreamPlaces* owner, std::string caller) : owner_(owner), caller_(std::move(caller)) {}
        void release();
        StreamPlaces* owner_ = nullptr;
        std::string caller_;
    };

    Place take(const std::string& caller);
    // Places held now, by everyone.
    size_t held() const;

private:
    void give(const std::string& caller);
    const size_t perCaller_, total_;
    mutable std::mutex mu_;
    size_t held_ = 0;
    std::unordered_map<std::string, size_t> byCaller_;
};

}  // namespace services
