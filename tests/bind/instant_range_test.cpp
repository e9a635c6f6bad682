// Every body format refuses the same instants: those the database cannot
// keep and give back as RFC 3339 text, judged after the written offset.
#include <gtest/gtest.h>

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <functional>

#include "fixtures.hpp"

using platform::bind::Input;

namespace {

// Packs a one-entry map with key and value both written as MessagePack strings. The buffer is
// copied out by pointer and length, since packed bytes are not null-terminated text.
std::string msgpackWith(std::string_view key, std::string_view value) {
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    pk.pack_map(1);
    pk.pack(std::string(key));
    pk.pack(std::string(value));
    return std::string(buf.data(), buf.size());
}

// The boundary is fixed at B and must match the boundary=B in the content type of the multipart
// row below. The CRLF before the closing --B-- belongs to the delimiter, so it does not become
// part of the value.
std::string multipartWith(std::string_view key, std::string_view value) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + std::string(key) + "\"\r\n\r\n" + std::string(value) +
           "\r\n--B--\r\n";
}

// Escapes '+' alone, because form decoding reads a bare '+' as a space: "+01:00" must travel as
// "%2B01:00" or the offset is broken. The other characters of an instant need no escaping, but a
// value holding '%' or '&' would not survive the trip.
std::string percent(std::string_view v) {
    std::string out;
    for (char c : v) out += c == '+' ? std::string("%2B") : std::string(1, c);
    return out;
}

struct Format {
    const char* name;
    const char* key;  // how the format names transactionDate in its error text
    // Wraps the text in a body that sets this one field and decodes it into the given struct. An
    // empty optional means success; otherwise it holds the error text.
    std::function<std::optional<std::string>(std::string_view, models::NewTransactionBody&)> decode;
};

const Format kFormats[] = {
    {"json", "transactionDate",
     [](std::string_view v, models::NewTransactionBody& r) {
         return platform::bind::decodeJSON("{\"transactionDate\":\"" + std::string(v) + "\"}", r);
     }},
    {"form", "transactionDate",
     [](std::string_view v, models::NewTransactionBody& r) {
         const std::string body = "transactionDate=" + percent(v);
         return platform::bind::decode(Input{"POST", "application/x-www-form-urlencoded", body, ""}, r);
     }},
    {"query", "transactionDate",
     [](std::string_view v, models::NewTransactionBody& r) {
         // With no content type and an empty body, the query string is the one place the value can
         // come from.
         const std::string query = "transactionDate=" + percent(v);
         return platform::bind::decode(Input{"POST", "", "", query}, r);
     }},
    {"multipart", "transactionDate",
     [](std::string_view v, models::NewTransactionBody& r) {
         const std::string body = multipartWith("transactionDate", v);
         return platform::bind::decode(Input{"POST", "multipart/form-data; boundary=B", body, ""}, r);
     }},
    {"xml", "TransactionDate",
     [](std::string_view v, models::NewTransactionBody& r) {
         return platform::bind::decodeXML("<T><TransactionDate>" + std::string(v) + "</TransactionDate></T>", r);
     }},
    {"yaml", "transactiondate",
     [](std::string_view v, models::NewTransactionBody& r) {
         return platform::bind::decodeYAML("transactiondate: \"" + std::string(v) + "\"\n", r);
     }},
    {"msgpack", "transactionDate",
     [](std::string_view v, models::NewTransactionBody& r) {
         return platform::bind::decodeMsgpack(msgpackWith("transactionDate", v), r);
     }},
};

}  // namespace

TEST(InstantRange, EveryDecoderRefusesWhatCannotBeStored) {
    struct Case {
        const char* text;
        bool accepted;
    };
    // Bounds apply to the instant in UTC. 00:59:59-01:00 on the first day is 01:59:59Z and passes,
    // while 00:00:00+01:00 falls an hour before the lower bound. At the top, one nanosecond past
    // .999999 is already refused.
    const Case cases[] = {
        {"0001-01-01T00:00:00Z", true},
        {"0001-01-01T00:59:59-01:00", true},
        {"9999-12-31T23:59:59.999999Z", true},
        {"9999-12-31T23:59:59.999999+01:00", true},
        {"0001-01-01T00:00:00+01:00", false},  // 0000-12-31T23:00:00Z
        {"0000-06-01T00:00:00Z", false},
        {"9999-12-31T23:59:59.999999001Z", false},
        {"9999-12-31T23:59:59.9999999Z", false},  // the database would round it into year 10000
        {"9999-12-31T23:59:59.999999999Z", false},
        {"9999-12-31T23:30:00-01:00", false},  // 10000-01-01T00:30:00Z
    };
    for (const Format& f : kFormats) {
        for (const Case& c : cases) {
            // A new target per case, so the zero check on refusal cannot see a value accepted
            // earlier.
            models::NewTransactionBody r;
            const auto err = f.decode(c.text, r);
            if (c.accepted) {
                EXPECT_FALSE(err) << f.name << " " << c.text << ": " << errText(err);
                EXPECT_EQ(r.TransactionDate, at(c.text)) << f.name << " " << c.text;
            } else {
                // ASSERT rather than EXPECT, since the lines below dereference err.
                ASSERT_TRUE(err) << f.name << " " << c.text;
                EXPECT_NE(err->find(std::string("NewTransactionBody.") + f.key), std::string::npos)
                    << f.name << ": " << *err;
                EXPECT_NE(err->find("outside the range 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999Z"),
                          std::string::npos)
                    << f.name << ": " << *err;
                EXPECT_TRUE(r.TransactionDate.isZero()) << f.name << " " << c.text;
            }
        }
    }
}

TEST(InstantRange, MsgpackTimestampsAreBoundedToo) {
    auto timestamp96 = [](int64_t sec, uint32_t nsec) {
        msgpack::sbuffer buf;
        msgpack::packer<msgpack::sbuffer> pk(buf);
        pk.pack_map(1);
        pk.pack(std::string("transactionDate"));
        // Extension type -1 is the MessagePack timestamp; a length of 12 selects the form with 4
        // bytes of nanoseconds followed by 8 bytes of signed seconds, both big-endian.
        pk.pack_ext(12, -1);
        char b[12];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(nsec >> (24 - 8 * i));
        for (int i = 0; i < 8; ++i) b[4 + i] = static_cast<char>(static_cast<uint64_t>(sec) >> (56 - 8 * i));
        pk.pack_ext_body(b, sizeof b);
        return std::string(buf.data(), buf.size());
    };
    const int64_t last = platform::clock::kMaxStorable.unix;  // 9999-12-31T23:59:59Z
    models::NewTransactionBody ok;
    EXPECT_FALSE(platform::bind::decodeMsgpack(timestamp96(last, 999'999'000), ok));
    EXPECT_EQ(rfc(ok.TransactionDate), "9999-12-31T23:59:59.999999Z");
    models::NewTransactionBody over;
    // Same second as the accepted value, 999 ns later: a fraction past the last whole microsecond
    // is enough for refusal.
    const auto err = platform::bind::decodeMsgpack(timestamp96(last, 999'999'999), over);
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("NewTransactionBody.transactionDate"), std::string::npos) << *err;
}
