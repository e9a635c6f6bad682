/*
 * Drives the request decoder with query, url-encoded and multipart input and compares the filled
 * record fields or the exact error text. Most tests build an Input from method, content type, body
 * and query, pass it to decode with a record whose presets show what was left alone, and then read
 * that record. The spill tests also call parseMultipart directly under a small memory limit, so
 * that a file part moves to a temporary file that lives as long as its form. The last test has to
 * fill the compute pool before its coroutines run and free it again before it ends.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "fixtures.hpp"
#include "pkg/platform/compute/compute.hpp"
#include "pkg/platform/fiber/fiber.hpp"
#include "support/wait.hpp"

using platform::bind::decode;
using platform::bind::Input;
using platform::bind::Limits;

namespace {

constexpr std::string_view kUrlEncoded = "application/x-www-form-urlencoded";

TEST(DecoderChoice, ByMethodAndContentType) {
    // A JSON body and a query that name the same field tell which decoder ran.
    const std::string_view jsonBody = R"({"email":"from-json"})";
    const std::string_view query = "email=from-query";
    struct Case {
        std::string_view method, contentType, expect;
    };
    // A space or a semicolon ends the media type, so "application/json charset" still picks JSON,
    // while a tab stays part of the name and misses it. A content type without a decoder of its
    // own ends at the form decoder, which takes the query here. GET does so whatever its content
    // type says.
    const Case cases[] = {
        {"POST", "application/json", "from-json"},
        {"POST", "application/json; charset=utf-8", "from-json"},
        {"POST", "application/json charset", "from-json"},
        {"PUT", "application/json;charset=utf-8", "from-json"},
        {"POST", "Application/JSON", "from-query"},  // case counts
        {"POST", "application/json\t", "from-query"},
        {"POST", "", "from-query"},
        {"POST", "text/plain", "from-query"},
        {"GET", "application/json", "from-query"},
    };
    for (const auto& c : cases) {
        // The preset equals neither expected text, so a decoder that writes nothing fails the
        // comparison too.
        models::Login l{"preset", "", false};
        auto err = decode(Input{c.method, c.contentType, jsonBody, query}, l);
        EXPECT_FALSE(err) << c.contentType << ": " << errText(err);
        EXPECT_EQ(l.Email, c.expect) << c.method << " " << c.contentType;
    }

    // Without a query the operation keeps its presets.
    models::Login keep{"preset", "", true};
    EXPECT_FALSE(decode(Input{"POST", "", jsonBody, ""}, keep));
    EXPECT_EQ(keep.Email, "preset");
    EXPECT_TRUE(keep.RememberMe);

    models::Login p;
    // This media type gets a refusal of its own; unlike text/plain it does not fall back to the
    // query.
    EXPECT_EQ(errText(decode(Input{"POST", "application/x-protobuf", "\x0a\x01x", ""}, p)),
              "protobuf: request bodies in protocol buffers are not accepted");

    // The other formats, each reached through its media types.
    const std::pair<std::string_view, std::string_view> others[] = {
        {"application/xml", "<Login><Email>m</Email></Login>"},
        {"text/xml; charset=utf-8", "<Login><Email>m</Email></Login>"},
        {"application/x-yaml", "email: m\n"},
        {"application/msgpack",
         "\x81\xa5"
         "email\xa1m"},
        {"application/x-msgpack",
         "\x81\xa5"
         "email\xa1m"},
        {"multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\nm\r\n--b--\r\n"},
    };
    // Each body carries the same single field, so one check serves every format. The MessagePack
    // literals are split before "email" because a hex escape takes in all hex digits that follow,
    // and "e" is one.
    for (const auto& [ct, body] : others) {
        models::Login l;
        auto err = decode(Input{"POST", ct, body, ""}, l);
        EXPECT_FALSE(err) << ct << ": " << errText(err);
        EXPECT_EQ(l.Email, "m") << ct;
    }
}

TEST(FormDecode, BodyAndQueryValues) {
    models::Login l;
    // A semicolon separates pairs just as an ampersand does. In the password the plus turns into a
    // space and %2B into a plus, so "p+w%2B" reads "p w+".
    EXPECT_FALSE(decode(Input{"POST", kUrlEncoded, "email=a%40b.c&password=p+w%2B;rememberMe=1", ""}, l));
    EXPECT_EQ(l.Email, "a@b.c");
    EXPECT_EQ(l.Password, "p w+");
    EXPECT_TRUE(l.RememberMe);

    // Body values come first, so they win over the query; the query fills the rest.
    models::Login b;
    // The values for email line up as body, body2, query, and the field takes the first. The
    // password has no value in the body, so it gets qp from the query.
    EXPECT_FALSE(decode(Input{"PUT", "application/x-www-form-urlencoded; charset=utf-8", "email=body&email=body2",
                              "email=query&password=qp"},
                        b));
    EXPECT_EQ(b.Email, "body");
    EXPECT_EQ(b.Password, "qp");

    // Only POST and PUT read the body.
    models::Login q;
    // The content type is still the form one, so it is the method alone that keeps the body out.
    EXPECT_FALSE(decode(Input{"PATCH", kUrlEncoded, "email=body", "email=query"}, q));
    EXPECT_EQ(q.Email, "query");

    // Absent keys keep presets; unknown keys and empty pairs are ignored.
    models::Login keep{"preset", "pw", true};
    EXPECT_FALSE(decode(Input{"POST", kUrlEncoded, "&&other=1&", "x=y"}, keep));
    EXPECT_EQ(keep.Email, "preset");
    EXPECT_EQ(keep.Password, "pw");
    EXPECT_TRUE(keep.RememberMe);

    // A number text is taken as given; the operation judges it.
    models::NewTransactionBody t;
    // The JSON decoder refuses this same text as an invalid number literal, so a filled Amount is
    // not proof of a number when the body was a form.
    EXPECT_FALSE(decode(Input{"POST", kUrlEncoded, "amount=abc", ""}, t));
    EXPECT_EQ(t.Amount, "abc");
}

TEST(FormDecode, BadEscapesAndSize) {
    struct Case {
        std::string_view body, query, error;
    };
    // The message quotes the percent sign and at most two characters after it. Pairs are split
    // before they are unescaped: in "em%4=x" the key is "em%4", so the text shows %4 without the
    // equals sign. The last row shows that a good body does not hide a bad query.
    const Case cases[] = {
        {"email=%zz", "", "invalid URL escape \"%zz\""}, {"em%4=x", "", "invalid URL escape \"%4\""},
        {"email=a%", "", "invalid URL escape \"%\""},    {"", "email=%g1", "invalid URL escape \"%g1\""},
        {"email=ok", "a=%", "invalid URL escape \"%\""},
    };
    for (const auto& c : cases) {
        models::Login l;
        EXPECT_EQ(errText(decode(Input{"POST", kUrlEncoded, c.body, c.query}, l)), c.error) << c.body << c.query;
    }

    const std::size_t max = 10u << 20;
    // "email=x&pad=" is 12 characters long, so the padding brings the body to exactly 10485760
    // bytes. The assertion below catches a changed prefix whose length no longer matches the 12.
    std::string body = "email=x&pad=" + std::string(max - 12, 'a');
    ASSERT_EQ(body.size(), max);
    models::Login l;
    EXPECT_FALSE(decode(Input{"POST", kUrlEncoded, body, ""}, l));
    EXPECT_EQ(l.Email, "x");
    // The limit itself is accepted and one byte more is refused, which pins the comparison at the
    // boundary.
    body += 'a';
    EXPECT_EQ(errText(decode(Input{"POST", kUrlEncoded, body, ""}, l)), "http: POST too large");
}

TEST(FormDecode, BooleanWords) {
    struct Case {
        std::string_view value;
        std::optional<bool> result;  // nullopt: an error
    };
    // Only these spellings count: "tRUE" is refused although "TRUE" and "True" pass. The last row
    // unescapes to " true", which shows that spaces are not trimmed. An empty value means false
    // and is no error.
    const Case cases[] = {
        {"1", true},
        {"t", true},
        {"T", true},
        {"TRUE", true},
        {"true", true},
        {"True", true},
        {"0", false},
        {"f", false},
        {"F", false},
        {"FALSE", false},
        {"false", false},
        {"False", false},
        {"", false},
        {"yes", std::nullopt},
        {"tRUE", std::nullopt},
        {"2", std::nullopt},
        {"%20true", std::nullopt},
    };
    for (const auto& c : cases) {
        models::Login l;
        // A row that expects true starts from false and the other way round. Error rows start from
        // true, but only their message is checked.
        l.RememberMe = !c.result.value_or(false);  // so that a no-op shows
        auto err = decode(Input{"POST", kUrlEncoded, "rememberMe=" + std::string(c.value), ""}, l);
        if (c.result) {
            EXPECT_FALSE(err) << c.value;
            EXPECT_EQ(l.RememberMe, *c.result) << c.value;
        } else {
            // This has to be an assertion that leaves the test, since the next line reads the text
            // through err.
            ASSERT_TRUE(err) << c.value;
            EXPECT_NE(err->find("parsing boolean \""), std::string::npos) << *err;
        }
    }
    models::Login bare{"", "", true};
    // A key without an equals sign counts as one with an empty value, and so clears the preset
    // true.
    EXPECT_FALSE(decode(Input{"POST", "", "", "rememberMe"}, bare));
    EXPECT_FALSE(bare.RememberMe);
    models::Login bad;
    EXPECT_EQ(errText(decode(Input{"POST", "", "", "rememberMe=yes"}, bad)),
              "parsing boolean \"yes\": expected 1, t, T, TRUE, true, True, 0, f, F, FALSE, false or False");
}

TEST(FormDecode, KeysOfTheRecordsAndInstants) {
    // A new subscription's form keys are capitalised where its JSON keys are not.
    models::NewSubscriptionBody s;
    // A preset end date makes the difference between an ignored key and an empty value visible:
    // the empty EndDate below must reset it.
    s.EndDate = at("2030-01-01T00:00:00Z");
    // Form keys match by exact case, so startDate and subscriptionTypeId are passed over although
    // they carry values. There is no common rule for the spelling: walletId starts with a small
    // letter among capitalised keys. The plus of the offset is sent as %2B, because a bare one
    // would turn into a space and spoil the instant.
    EXPECT_FALSE(decode(Input{"POST", kUrlEncoded,
                              "StartDate=2021-06-01T10:00:00%2B02:00&startDate=2000-01-01T00:00:00Z&EndDate="
                              "&SubscriptionTypeID=st&subscriptionTypeId=no&CustomRange=3&HasEnd=t&walletId=w",
                              ""},
                        s));
    EXPECT_EQ(rfc(s.StartDate), "2021-06-01T10:00:00+02:00");
    EXPECT_TRUE(s.EndDate.isZero());  // empty instant = zero instant
    EXPECT_EQ(s.SubscriptionTypeID, "st");
    EXPECT_EQ(s.CustomRange, "3");
    EXPECT_TRUE(s.HasEnd);
    EXPECT_EQ(s.WalletID, "w");

    // Keys in the JSON spelling are unknown here. They raise no error, and the fields just keep
    // their defaults.
    models::NewSubscriptionBody lower;
    EXPECT_FALSE(decode(Input{"POST", kUrlEncoded, "startDate=2021-06-01T10:00:00Z&hasEnd=1", ""}, lower));
    EXPECT_TRUE(lower.StartDate.isZero());
    EXPECT_FALSE(lower.HasEnd);

    models::User u;
    // The user record mixes spellings as well: Id and DateCreated are capitalised, isActive is
    // not, and the lower-case id is ignored.
    EXPECT_FALSE(
        decode(Input{"POST", kUrlEncoded, "Id=i&id=no&DateCreated=2021-06-01T10:00:00.25Z&isActive=1", ""}, u));
    EXPECT_EQ(u.Id, "i");
    EXPECT_EQ(rfc(u.DateCreated), "2021-06-01T10:00:00.25Z");
    EXPECT_TRUE(u.IsActive);

    // The secret code is read from JSON only.
    models::SecretCodeModel sc;
    EXPECT_FALSE(decode(Input{"POST", kUrlEncoded, "secretCode=x&SecretCode=x", ""}, sc));
    EXPECT_EQ(sc.SecretCode, "");

    models::NewTransactionBody t;
    // An instant needs its time and offset; a bare date fails the whole decode instead of becoming
    // midnight.
    EXPECT_EQ(errText(decode(Input{"POST", kUrlEncoded, "transactionDate=2021-06-01", ""}, t)),
              R"(parsing time "2021-06-01": expected RFC 3339 form "2006-01-02T15:04:05Z07:00")");
}

// ---------------------------------------------------------------- multipart

std::string part(std::string_view name, std::string_view value, std::string_view extra = "") {
    // Builds one part: delimiter line, disposition header, blank line, value, and the line break
    // that belongs to the next delimiter. The closing "--XyZ--" is left to the caller, so a body
    // without it counts as cut off. The extra text goes on the header line after the name, which
    // is where a filename makes the part a file.
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"" + std::string(extra) +
           "\r\n\r\n" + std::string(value) + "\r\n";
}

constexpr std::string_view kMultipart = "multipart/form-data; boundary=XyZ";

TEST(MultipartDecode, FieldsFromTheBodyOnly) {
    // Text before the first delimiter and after the last is ignored, and the first of two email
    // parts wins. The "--XyZ" inside the password is data because it does not start a line.
    std::string body = "preamble\r\n" + part("email", "a@b") + part("email", "second") +
                       part("password", "line1\r\nline2 --XyZ not a delimiter") +
                       part("upload", "file bytes", "; filename=\"f.txt\"") + part("rememberMe", "true") +
                       "--XyZ--\r\nepilogue";
    models::Login l;
    auto err = decode(Input{"POST", kMultipart, body, "email=query&password=query"}, l);
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(l.Email, "a@b");
    EXPECT_EQ(l.Password, "line1\r\nline2 --XyZ not a delimiter");
    EXPECT_TRUE(l.RememberMe);

    // The query is never consulted.
    models::Login q{"preset", "", false};
    // A lone closing delimiter is a valid form with no parts, whereas an empty body is an error in
    // the table further down.
    EXPECT_FALSE(decode(Input{"POST", kMultipart, "--XyZ--\r\n", "email=query"}, q));
    EXPECT_EQ(q.Email, "preset");

    // Quoted boundary parameter, bare line feeds and an empty value.
    models::NewSubscriptionBody s;
    s.Description = "preset";
    // The boundary holds a space, hence the quotes around it in the content type. Of the three
    // line feeds after the description header, one ends the header, one is the blank line and one
    // belongs to the delimiter, which leaves an empty value. The body may end right after the
    // closing dashes.
    std::string lf =
        "--a b\nContent-Disposition: form-data; name=StartDate\n\n2021-06-01T10:00:00Z\n"
        "--a b\ncontent-disposition: form-data; name=\"description\"\n\n\n--a b--";
    err = decode(Input{"POST", "multipart/form-data; charset=x; BOUNDARY=\"a b\"", lf, ""}, s);
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(rfc(s.StartDate), "2021-06-01T10:00:00Z");
    EXPECT_EQ(s.Description, "");
}

TEST(MultipartDecode, MalformedBodiesAndLimits) {
    struct Case {
        std::string contentType, body, error;
        // The default lets a row leave out its limits and run with the usual ones.
        Limits lim{};
    };
    Limits fewParts;
    fewParts.multipartParts = 2;
    Limits smallHeader;
    smallHeader.partHeader = 64;
    Limits smallMemory;
    smallMemory.multipartMemory = 8;
    // A body in which no delimiter is found gives "NextPart: EOF", while one that breaks off after
    // a part has begun gives "unexpected end". The limit rows go just over: three parts where two
    // are allowed, a header line of 108 bytes against 64, and a nine-byte value against 8. A plain
    // field is not spilled to disk as a file part is, so the last is an error.
    const Case cases[] = {
        {"multipart/form-data", "--XyZ--", "no multipart boundary param in Content-Type"},
        {"multipart/form-data; boundary=", "--XyZ--", "no multipart boundary param in Content-Type"},
        {"multipart/form-data; boundary=\"XyZ", "--XyZ--", "no multipart boundary param in Content-Type"},
        {std::string(kMultipart), "", "multipart: NextPart: EOF"},
        {std::string(kMultipart), "no delimiter at all", "multipart: NextPart: EOF"},
        {std::string(kMultipart), part("email", "a"), "multipart: unexpected end of body"},
        {std::string(kMultipart), "--XyZ\r\nContent-Disposition: form-data; name=\"email\"",
         "multipart: unexpected end of body in part header"},
        {std::string(kMultipart), "--XyZ\r\nno colon here\r\n\r\nv\r\n--XyZ--",
         "multipart: malformed MIME header line: \"no colon here\""},
        {std::string(kMultipart), part("a", "1") + part("b", "2") + part("c", "3") + "--XyZ--",
         "multipart: too many parts", fewParts},
        {std::string(kMultipart), "--XyZ\r\nX-Long: " + std::string(100, 'h') + "\r\n\r\nv\r\n--XyZ--",
         "multipart: part header too large", smallHeader},
        {std::string(kMultipart), part("email", "123456789") + "--XyZ--", "multipart: message too large", smallMemory},
    };
    for (const auto& c : cases) {
        models::Login l;
        EXPECT_EQ(errText(decode(Input{"POST", c.contentType, c.body, ""}, l, c.lim)), c.error) << c.body;
    }
}

// Large file parts go to temporary files, and those always go away.
TEST(MultipartDecode, SpilledFilePartsAreRemoved) {
    namespace fs = std::filesystem;
    // A directory of its own, named by process id, so that whatever lies in it was put there by
    // this test.
    const fs::path dir = fs::temp_directory_path() / ("bind-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const char* old = std::getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer from getenv. After that, old
    // only tells whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", dir.c_str(), 1);
    auto empty = [&] { return fs::is_empty(dir); };

    Limits lim;
    // The ten bytes of the small file fit into 16, the thousand of the big one do not, so exactly
    // one of the two spills.
    lim.multipartMemory = 16;
    const std::string big(1000, 'z');
    const std::string body =
        part("small", "0123456789", "; filename=\"s\"") + part("big", big, "; filename=\"b\"") + "--XyZ--\r\n";
    {
        // The block ends the form's life before the directory is checked again; the spill file
        // goes with it.
        platform::bind::MultipartForm form;
        ASSERT_FALSE(platform::bind::parseMultipart(body, "XyZ", form, lim));
        ASSERT_EQ(form.files.size(), 2u);
        EXPECT_FALSE(form.files[0].onDisk());
        EXPECT_EQ(form.files[0].data, "0123456789");
        ASSERT_TRUE(form.files[1].onDisk());
        EXPECT_EQ(form.files[1].size, big.size());
        std::ifstream in(form.files[1].spill.path(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), big);
        // Proves that the spill really lands in this directory, without which the later checks for
        // emptiness would mean nothing.
        EXPECT_FALSE(empty());
    }
    EXPECT_TRUE(empty());

    // Through the decoder, on success and when the body breaks after a spill.
    models::Login l;
    EXPECT_FALSE(decode(Input{"POST", kMultipart, body, ""}, l, lim));
    EXPECT_TRUE(empty());
    // There is no closing delimiter, so the error comes only after the big part has been written
    // out. The file must be gone all the same.
    EXPECT_EQ(
        errText(decode(Input{"POST", kMultipart, part("big", big, "; filename=\"b\"") + part("x", "y"), ""}, l, lim)),
        "multipart: unexpected end of body");
    EXPECT_TRUE(empty());

    // A variable that was not set is removed again, since an empty TMPDIR is not the same as none.
    if (old) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir);
}

// Inside a request's coroutine the spill file is written on a compute
// thread: with every compute thread taken, the decoder waits for one, and
// its network thread goes on running the other coroutines meanwhile.
TEST(MultipartDecode, SpillsInACoroutineLeaveTheNetworkThread) {
    platform::compute::Start();
    // hardware_concurrency may return 0, hence the minimum of one. The count has to match the
    // pool's size: with fewer holders a thread stays free for the spill, with more the wait for
    // all of them fails.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    // The holders may outlive a failed assertion: what they use is shared.
    struct Hold {
        std::atomic<unsigned> holding{0};
        std::atomic<bool> release{false};
    };
    auto hold = std::make_shared<Hold>();
    // Lets the holders go on every way out of the test, a failed assertion included; otherwise
    // they would loop for ever and keep the pool's threads.
    struct Release {
        std::shared_ptr<Hold> h;
        ~Release() { h->release = true; }
    } releaseAtEnd{hold};
    std::atomic<bool>& release = hold->release;
    for (unsigned i = 0; i < threads; ++i)
        boost::asio::post(platform::compute::executor(), [hold] {
            ++hold->holding;
            while (!hold->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    // Being posted is not enough: each holder must be running, or the spill could still find a
    // free thread.
    ASSERT_TRUE(harness::eventually([&] { return hold->holding.load() == threads; }));

    Limits lim;
    lim.multipartMemory = 16;
    const std::string big(1000, 'z');
    const std::string body = part("big", big, "; filename=\"b\"") + "--XyZ--\r\n";
    platform::bind::MultipartForm form;
    std::optional<std::string> err;
    std::atomic<bool> parsed{false};
    int ticksWhileWaiting = 0;
    // One thread, the one that calls run below, serves both coroutines. If the decoder blocked it
    // instead of yielding, the second coroutine could not tick and release would not be set.
    boost::asio::io_context io(1);
    platform::fiber::spawn(io, [&] {
        err = platform::bind::parseMultipart(body, "XyZ", form, lim);
        parsed = true;
    });
    // Runs while the decoder waits; frees the compute threads after a while.
    platform::fiber::spawn(io, [&] {
        while (!parsed.load()) {
            // The twentieth tick frees the pool. The loop then goes on until the parse is done, so
            // the final count may be higher, but a spill that did not wait would leave it lower.
            if (++ticksWhileWaiting == 20) release = true;
            platform::fiber::sleepFor(std::chrono::milliseconds(1));
        }
    });
    // Returns once both coroutines have finished, so the locals they hold by reference can be read
    // from here on.
    io.run();
    EXPECT_GE(ticksWhileWaiting, 20) << "the spill was written before a compute thread was free";
    ASSERT_FALSE(err) << *err;
    ASSERT_EQ(form.files.size(), 1u);
    ASSERT_TRUE(form.files[0].onDisk());
    std::ifstream in(form.files[0].spill.path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), big);
}

}  // namespace
