// Every body format gives a text field the form the service stores (bytes
// that are not UTF-8 as U+FFFD, NUL dropped), and leaves a secret and a
// number text as the format delivered them.
#include <gtest/gtest.h>

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include "fixtures.hpp"

using platform::bind::Input;

namespace {

const std::string kR = "\xef\xbf\xbd";  // U+FFFD
const std::string kNul(1, '\0');

std::string msgpackLogin(const std::string& email, const std::string& password) {
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    pk.pack_map(2);
    pk.pack(std::string("email"));
    pk.pack(email);
    pk.pack(std::string("password"));
    pk.pack_bin(static_cast<uint32_t>(password.size()));
    pk.pack_bin_body(password.data(), static_cast<uint32_t>(password.size()));
    return std::string(buf.data(), buf.size());
}

std::string multipartLogin(const std::string& email, const std::string& password) {
    auto part = [](const char* name, const std::string& v) {
        return "--B\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" + v + "\r\n";
    };
    return part("email", email) + part("password", password) + "--B--\r\n";
}

}  // namespace

TEST(TextFields, EveryFormatStoresValidUTF8WithoutNulAndKeepsSecretsAsSent) {
    const std::string raw = "a\xff" + kNul + "b";  // what the client meant to send, in every format
    const std::string stored = "a" + kR + "b";
    const std::string repaired = "a" + kR + kNul + "b";
    struct Case {
        const char* format;
        Input in;
        std::string password;  // the secret as the format delivers it
    };
    const std::string json = "{\"email\":\"a\xff\\u0000b\",\"password\":\"a\xff\\u0000b\"}";
    const std::string yaml = "email: \"a\xff\\0b\"\npassword: \"a\xff\\0b\"\n";
    const std::string multipart = multipartLogin(raw, raw);
    const std::string msgpack = msgpackLogin(raw, raw);
    const Case cases[] = {
        {"json", {"POST", "application/json", json, ""}, repaired},
        {"form", {"POST", "application/x-www-form-urlencoded", "email=a%FF%00b&password=a%FF%00b", ""}, raw},
        {"query", {"POST", "", "", "email=a%FF%00b&password=a%FF%00b"}, raw},
        {"multipart", {"POST", "multipart/form-data; boundary=B", multipart, ""}, raw},
        {"yaml", {"POST", "application/x-yaml", yaml, ""}, repaired},
        {"msgpack", {"POST", "application/msgpack", msgpack, ""}, repaired},
    };
    for (const Case& c : cases) {
        models::Login l;
        const auto err = platform::bind::decode(c.in, l);
        ASSERT_FALSE(err) << c.format << ": " << *err;
        EXPECT_EQ(l.Email, stored) << c.format;
        EXPECT_EQ(l.Password, c.password) << c.format;
    }
    // XML holds no NUL; its invalid bytes are repaired like the others'.
    models::Login x;
    ASSERT_FALSE(
        platform::bind::decodeXML("<Login><Email>a\xff"
                                  "b</Email><Password>\xff</Password></Login>",
                                  x));
    EXPECT_EQ(x.Email, stored);
    EXPECT_EQ(x.Password, kR);

    // A number text is converted later: a NUL in it keeps it from reading
    // as another number.
    models::NewTransactionBody t;
    ASSERT_FALSE(platform::bind::decode(Input{"POST", "", "", "amount=1%002&description=%00"}, t));
    EXPECT_EQ(t.Amount, "1" + kNul + "2");
    EXPECT_EQ(t.Description, "");
}
