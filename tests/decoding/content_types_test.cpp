// One registration per body format through the real service: the decoder
// is chosen by the Content-Type and fills the same record every time.
#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "support/suite.hpp"

namespace {

// MessagePack map of short strings, written by hand so the test does not
// share the decoder's library.
std::string msgpackMap(const std::vector<std::pair<std::string, std::string>>& kv) {
    // The type bits and the count share one byte, so the map takes at most 15 pairs: three give
    // 0x83, while 16 would turn 0x80 into 0x90, the mark of an empty array.
    std::string out(1, static_cast<char>(0x80 | kv.size()));
    auto str = [&](const std::string& s) {
        // Same packing with five bits for the length, so a string may have at most 31 bytes.
        // "username" gets 0xa8; a length of 32 would vanish into 0xa0, an empty string.
        out.push_back(static_cast<char>(0xa0 | s.size()));
        out += s;
    };
    for (const auto& [k, v] : kv) {
        str(k);
        str(v);
    }
    return out;
}

// One format to try. The name serves failure messages; the other two fields are sent as they
// stand, so a multipart type must carry the boundary its body was built with.
struct Case {
    const char* name;
    std::string contentType;
    std::string body;
};

// One service for both cases: the accounts they register have names of
// their own.
class ContentTypes : public harness::ApiSuite {
protected:
    static void SetUpTestSuite() { start("decoding", {.env = {{"API_MODE", "release"}}}); }
};

}  // namespace

TEST_F(ContentTypes, EveryFormatRegistersTheSameWay) {
    const std::string boundary = "XyZ123";
    auto multipart = [&](const std::string& user) {
        std::string b;
        // The first pair fixes the element type as const char* with std::string, and the braced
        // entries after it convert to that.
        for (auto [k, v] : {std::pair{"username", user}, {"password", std::string("pw")}, {"email", user + "@x.io"}})
            b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
        // The last boundary ends in two more dashes, which closes the multipart body.
        return b + "--" + boundary + "--\r\n";
    };
    // Row n must register u<n> with the email u<n>@x.io, since the loop derives what it expects
    // from the position: the third row, multipart, has to answer u3. A row put in the middle means
    // renumbering those after it. The form row writes @ as %40, so its email matches after
    // percent-decoding alone.
    const Case cases[] = {
        {"json", "application/json; charset=utf-8", R"({"username":"u1","password":"pw","email":"u1@x.io"})"},
        {"form", "application/x-www-form-urlencoded", "username=u2&password=pw&email=u2%40x.io"},
        {"multipart", "multipart/form-data; boundary=" + boundary, multipart("u3")},
        {"xml", "application/xml", "<User><Username>u4</Username><Password>pw</Password><Email>u4@x.io</Email></User>"},
        {"text/xml", "text/xml", "<User><Username>u5</Username><Password>pw</Password><Email>u5@x.io</Email></User>"},
        {"yaml", "application/x-yaml", "username: u6\npassword: pw\nemail: u6@x.io\n"},
        {"msgpack", "application/msgpack", msgpackMap({{"username", "u7"}, {"password", "pw"}, {"email", "u7@x.io"}})},
        {"x-msgpack", "application/x-msgpack",
         msgpackMap({{"username", "u8"}, {"password", "pw"}, {"email", "u8@x.io"}})},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        auto r = api().request("POST", "/v1/auth/register", c.body, {{"Content-Type", c.contentType}});
        ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
        auto doc = r.json();
        EXPECT_EQ(std::string(doc["username"].GetString()), "u" + std::to_string(n)) << c.name;
        EXPECT_EQ(std::string(doc["email"].GetString()), "u" + std::to_string(n) + "@x.io") << c.name;
        // The registration answer is checked for name and email; logging in with "pw" shows that
        // the password was decoded too.
        auto login = api().request("POST", "/v1/auth/login",
                                   "{\"email\":\"u" + std::to_string(n) + "@x.io\",\"password\":\"pw\"}");
        EXPECT_EQ(login.status, 200) << c.name << ": " << login.body;
    }
}

TEST_F(ContentTypes, RefusalsAndFallbacks) {
    // A well-formed protobuf message: 0x0a opens field 1 with a length, 0x02 is that length, then
    // come the two bytes "u1". The refusal therefore cannot be put down to broken bytes.
    auto proto = api().request("POST", "/v1/auth/register", "\x0a\x02u1", {{"Content-Type", "application/x-protobuf"}});
    EXPECT_EQ(proto.status, 400);
    EXPECT_TRUE(proto.json().HasMember("error")) << proto.body;

    auto empty = api().request("POST", "/v1/auth/login", "", {{"Content-Type", "application/json"}});
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, R"({"error":"EOF"})");

    // Letter case counts: this is a form, whose body is not read, so the
    // login runs with an empty email.
    auto upper = api().request("POST", "/v1/auth/login", R"({"email":"a@b.c","password":"x"})",
                               {{"Content-Type", "Application/JSON"}});
    EXPECT_EQ(upper.status, 400);
    EXPECT_EQ(upper.body, R"({"errorCode":"400103","message":"Email not found","statusCode":400})");

    // No Content-Type at all: the query string is the form.
    auto reg = api().request("POST", "/v1/auth/register?username=q1&password=pw&email=q1%40x.io", "{}",
                             {{"Content-Type", ""}});
    // The name q1 stays clear of u1 to u8, which the other case registers with the same service.
    EXPECT_EQ(reg.status, 200) << reg.body;

    // Cut off with both elements still open.
    auto badXml = api().request("POST", "/v1/auth/register", "<User><Username>", {{"Content-Type", "application/xml"}});
    EXPECT_EQ(badXml.status, 400);
    // The username refers to an external entity that names a local file. The request has to end in
    // a 400, and the body is printed on failure so that any expanded text would show.
    auto entity = api().request("POST", "/v1/auth/register",
                                "<?xml version=\"1.0\"?><!DOCTYPE u [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                                "<User><Username>&x;</Username></User>",
                                {{"Content-Type", "application/xml"}});
    EXPECT_EQ(entity.status, 400) << entity.body;
    // Anchor a is a list of two, b repeats it three times and username points at it as well, so a
    // decoder that expands aliases still finds a list where a string belongs.
    auto alias = api().request("POST", "/v1/auth/register", "a: &a [x, x]\nb: [*a, *a, *a]\nusername: *a\n",
                               {{"Content-Type", "application/x-yaml"}});
    EXPECT_EQ(alias.status, 400) << alias.body;
}
