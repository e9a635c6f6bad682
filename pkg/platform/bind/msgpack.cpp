// The MessagePack decoder: a map at the top, keys as text or bytes.
#include "pkg/platform/bind/bind.hpp"
#include "pkg/platform/bind/fields.hpp"
#include "pkg/platform/text/text.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

namespace platform::bind {

using namespace detail;

namespace {

// Unpacks the whole body into an object tree, then walks the top-level map and stores each value
// whose key names a slot. decodeMsgpack bounds the unpacking by the body's size and the depth
// limit, and hands each match to msgpackSet, which converts by slot kind with numberText and
// msgpackTimestamp as helpers; msgpackType only supplies names for error texts. Unlike the JSON
// decoder, it stops at the first value it can't convert, and entries before that one are already
// stored. Keys must match byte for byte, without case folding.
const char* msgpackType(const msgpack::object& o) {
    switch (o.type) {
        case msgpack::type::NIL: return "nil";
        case msgpack::type::BOOLEAN: return "bool";
        case msgpack::type::POSITIVE_INTEGER:
        case msgpack::type::NEGATIVE_INTEGER:
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64: return "number";
        case msgpack::type::STR: return "string";
        case msgpack::type::BIN: return "binary";
        case msgpack::type::ARRAY: return "array";
        case msgpack::type::MAP: return "map";
        case msgpack::type::EXT: return "extension";
    }
    return "?";
}

template <class T>
std::string numberText(T v) {
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same value of
    // type T. It adds no terminating NUL, so the length comes from r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The timestamp extension (type -1) in its 32, 64 and 96 bit layouts.
std::optional<clock::Time> msgpackTimestamp(const msgpack::object_ext& e) {
    if (e.type() != -1) return std::nullopt;
    auto* p = reinterpret_cast<const unsigned char*>(e.data());
    auto be = [&](std::size_t from, std::size_t n) {
        uint64_t v = 0;
        // Most significant byte first, as MessagePack stores integers: the bytes 01 02 give
        // 0x0102.
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[from + i];
        return v;
    };
    int64_t sec = 0;
    uint64_t nsec = 0;
    switch (e.size) {
        // These 32 bits are unsigned, so this layout can't express an instant before 1970.
        case 4: sec = static_cast<int64_t>(be(0, 4)); break;
        case 8: {
            uint64_t v = be(0, 8);
            // The upper 30 bits are nanoseconds and the lower 34 are seconds. For half a second
            // past second 1, v is (500000000 << 34) | 1, which splits into nsec 500000000 and sec
            // 1.
            nsec = v >> 34;
            sec = static_cast<int64_t>(v & 0x3ffffffffULL);
            break;
        }
        case 12:
            nsec = be(0, 4);
            // The cast restores the sign: eight 0xff bytes are -1, one second before 1970.
            sec = static_cast<int64_t>(be(4, 8));
            break;
        default: return std::nullopt;
    }
    // The range of storable instants is setTime's to check; this only keeps
    // the value representable.
    if (nsec > 999'999'999 || sec < clock::kZeroUnix - 86400 || sec > clock::kMaxStorable.unix + 86400)
        return std::nullopt;
    return clock::Time{sec, static_cast<int32_t>(nsec), clock::Zone::utc()};
}

std::optional<std::string> msgpackSet(const Slot& s, const msgpack::object& v, const Record& rec) {
    using namespace msgpack::type;
    // Nil is accepted for every kind and leaves the slot as it was, like null in JSON.
    if (v.type == NIL) return std::nullopt;
    auto wrong = [&] { return typeError("msgpack", msgpackType(v), rec, s.json, s.kind); };
    switch (s.kind) {
        case Kind::Text:
        case Kind::Secret:
            if (v.type == STR) return setText(s, text::ValidUTF8({v.via.str.ptr, v.via.str.size})), std::nullopt;
            if (v.type == BIN) return setText(s, text::ValidUTF8({v.via.bin.ptr, v.via.bin.size})), std::nullopt;
            return wrong();
        case Kind::NumberText:
            switch (v.type) {
                // Unsigned and negative integers sit in different union members; reading values
                // above the int64 range through i64 would turn them negative.
                case POSITIVE_INTEGER: setText(s, std::to_string(v.via.u64)); return std::nullopt;
                case NEGATIVE_INTEGER: setText(s, std::to_string(v.via.i64)); return std::nullopt;
                case FLOAT32:
                case FLOAT64:
                    // NaN and the infinities have no form as a number literal, so they can't
                    // become number text.
                    if (!std::isfinite(v.via.f64))
                        return std::string("msgpack: non-finite number for field ") + std::string(rec.name) + "." +
                               std::string(s.json);
                    // The library widens a 32-bit float to double. Narrowing it back first gives
                    // "0.1" for a float 0.1, where the double would print as 0.10000000149011612.
                    setText(s, v.type == FLOAT32 ? numberText(static_cast<float>(v.via.f64)) : numberText(v.via.f64));
                    return std::nullopt;
                case STR: {
                    std::string_view t(v.via.str.ptr, v.via.str.size);
                    if (!isNumberLiteral(t))
                        return "msgpack: invalid number literal " + quote(t) + " for field " + std::string(rec.name) +
                               "." + std::string(s.json);
                    setText(s, std::string(t));
                    return std::nullopt;
                }
                default: return wrong();
            }
        case Kind::Boolean:
            if (v.type != BOOLEAN) return wrong();
            setBool(s, v.via.boolean);
            return std::nullopt;
        case Kind::Instant:
            if (v.type == STR) {
                std::string_view t(v.via.str.ptr, v.via.str.size);
                auto tm = clock::parseRFC3339(t);
                if (!tm) return instantError(t);
                return setTime(s, *tm, rec, s.json);
            }
            if (v.type == EXT) {
                auto tm = msgpackTimestamp(v.via.ext);
                if (!tm)
                    return std::string("msgpack: invalid timestamp for field ") + std::string(rec.name) + "." +
                           std::string(s.json);
                return setTime(s, *tm, rec, s.json);
            }
            return wrong();
    }
    return std::nullopt;
}

}  // namespace

namespace detail {

std::optional<std::string> decodeMsgpack(std::string_view body, const Record& rec, const Limits& lim) {
    if (body.empty()) return "EOF";
    // Every element needs at least one byte of input, so no declared count
    // may exceed the body's size; that keeps allocations tied to input size.
    const std::size_t n = body.size();
    // The limits are for array, map, string, binary, extension and depth, in that order. A map
    // entry takes at least two bytes, one for the key and one for the value, hence n / 2: a
    // 10-byte body may declare at most 5 entries.
    msgpack::unpack_limit limit(n, n / 2, n, n, n, lim.depth);
    // Owns the memory behind `top`, so it is declared outside the try block and has to live until
    // the loop below is done.
    msgpack::object_handle oh;
    try {
        std::size_t off = 0;
        // `off` receives the end of the first object. It isn't compared with the size, so bytes
        // after that object are ignored.
        oh = msgpack::unpack(body.data(), body.size(), off, nullptr, nullptr, limit);
    } catch (const msgpack::insufficient_bytes&) {
        return "msgpack: unexpected EOF";
    } catch (const msgpack::depth_size_overflow&) {
        return "msgpack: nesting too deep";
    } catch (const msgpack::size_overflow&) {
        return "msgpack: declared size exceeds the body";
    } catch (const std::exception& e) {
        return std::string("msgpack: ") + e.what();
    }
    const msgpack::object& top = oh.get();
    if (top.type == msgpack::type::NIL) return std::nullopt;
    if (top.type != msgpack::type::MAP) return topError("msgpack", msgpackType(top), rec);
    for (uint32_t i = 0; i < top.via.map.size; ++i) {
        const msgpack::object_kv& kv = top.via.map.ptr[i];
        std::string_view key;
        if (kv.key.type == msgpack::type::STR) {
            key = {kv.key.via.str.ptr, kv.key.via.str.size};
        } else if (kv.key.type == msgpack::type::BIN) {
            key = {kv.key.via.bin.ptr, kv.key.via.bin.size};
        } else {
            // A key that is neither text nor bytes can't name a slot, so the entry is skipped
            // together with its value.
            continue;
        }
        for (const Slot& s : rec.slots) {
            if (s.json != key) continue;
            if (auto err = msgpackSet(s, kv.val, rec)) return err;
            // Ends the slot search only. A key that occurs again later in the map is stored again.
            break;
        }
    }
    return std::nullopt;
}

}  // namespace detail
}  // namespace platform::bind
