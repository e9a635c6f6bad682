/*
 * Feeds XML, YAML and MessagePack bodies to the three decoders and checks the model they fill or
 * the error they return. A decoder writes into the model passed to it and returns an optional
 * text, so an empty result means success. The formats spell the same field differently: WalletID
 * in XML, walletid in YAML, walletId in MessagePack, with case significant in each. Fields preset
 * before a call show what a decoder leaves alone. The remaining tests send nested, oversized or
 * self-referring input and expect an error.
 */
#include <gtest/gtest.h>

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include "fixtures.hpp"

using platform::bind::decodeMsgpack;
using platform::bind::decodeXML;
using platform::bind::decodeYAML;

namespace {

// An empty optional, meaning the decode succeeded, counts as a mismatch, so a case that expects an
// error cannot pass by decoding cleanly. A text shorter than the prefix also compares unequal.
bool startsWith(const std::optional<std::string>& e, std::string_view prefix) {
    return e && e->compare(0, prefix.size(), prefix) == 0;
}

// ---------------------------------------------------------------- XML

TEST(XmlDecode, ElementsNamedAsFields) {
    models::NewSubscriptionBody s;
    // Amount occurs in the body only inside Unknown, so this value survives only if nested
    // elements are not taken for fields of the model.
    s.Amount = "preset";
    auto err = decodeXML(R"(<?xml version="1.0"?>
        <anything a="1"><WalletID>w &amp; <![CDATA[<raw>]]></WalletID><walletId>no</walletId>
          <x:StartDate xmlns:x="urn:x"> 2021-06-01T10:00:00+02:00 </x:StartDate>
          <HasEnd> True </HasEnd><CustomRange>3</CustomRange><Description>one</Description>
          <Description>two<ignored>inner</ignored></Description><Unknown><Amount>no</Amount></Unknown>
        </anything>)",
                         s);
    ASSERT_FALSE(err) << *err;
    // Entity text and CDATA join into one value: "w &amp;amp; " gives "w & " and the CDATA section
    // adds "<raw>" unparsed. The later walletId differs in case and must not overwrite it.
    EXPECT_EQ(s.WalletID, "w & <raw>");
    // The namespace prefix x: is ignored when matching the name, and the blanks around the time
    // are trimmed before parsing.
    EXPECT_EQ(rfc(s.StartDate), "2021-06-01T10:00:00+02:00");
    EXPECT_TRUE(s.HasEnd);
    EXPECT_EQ(s.CustomRange, "3");
    EXPECT_EQ(s.Description, "two");  // the last element wins, its own text only
    EXPECT_EQ(s.Amount, "preset");

    struct Case {
        const char* body;
        const char* errorPrefix;
    };
    // Only the start of each error is compared, so the offset after "XML syntax error at offset"
    // can change without breaking the test. A body holding nothing but a comment counts as empty.
    const Case cases[] = {
        {"", "EOF"},
        {"  <!-- only a comment -->  ", "EOF"},
        {"<Login><Email>x</Login>", "XML syntax error at offset"},
        {"<Login><HasEnd>yes</HasEnd></Login>", "parsing boolean \"yes\""},
        {"<Login><StartDate>2021-06-01</StartDate></Login>", "parsing time \"2021-06-01\""},
    };
    for (const auto& c : cases) {
        models::NewSubscriptionBody r;
        auto e = decodeXML(c.body, r);
        EXPECT_TRUE(startsWith(e, c.errorPrefix)) << c.body << " -> " << errText(e);
    }
}

TEST(XmlDecode, EntitiesAndBombsAreRefused) {
    const char* hostile[] = {
        // external entity
        R"(<?xml version="1.0"?><!DOCTYPE l [<!ENTITY e SYSTEM "file:///etc/passwd">]><Login><Email>&e;</Email></Login>)",
        // entity expansion
        R"(<!DOCTYPE l [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
           <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]><Login><Email>&c;</Email></Login>)",
    };
    // A fresh Login for each body lets the empty Email show that nothing was written before the
    // refusal.
    for (const char* body : hostile) {
        models::Login l;
        EXPECT_EQ(errText(decodeXML(body, l)), "XML: DOCTYPE is not accepted");
        EXPECT_EQ(l.Email, "");
    }
    // Undeclared entities stay literal text; nothing is looked up.
    models::Login l;
    EXPECT_FALSE(decodeXML("<Login><Email>&e;</Email></Login>", l));
    EXPECT_EQ(l.Email, "&e;");

    std::string deep;
    // The 257 elements are all closed, so the document is well formed and the depth alone causes
    // the error.
    for (int i = 0; i < 257; ++i) deep += "<a>";
    for (int i = 0; i < 257; ++i) deep += "</a>";
    EXPECT_EQ(errText(decodeXML(deep, l)), "XML: nesting too deep");

    std::string wide = "<Login>";
    // Siblings stay one level below the root, so the depth limit cannot trigger and the node count
    // is what gets refused.
    for (int i = 0; i < 100000; ++i) wide += "<a/>";
    wide += "</Login>";
    EXPECT_EQ(errText(decodeXML(wide, l)), "XML: too many nodes");
}

// ---------------------------------------------------------------- YAML

TEST(YamlDecode, LowerCaseFieldNames) {
    models::NewSubscriptionBody s;
    s.Description = "preset";
    auto err = decodeYAML(R"(
walletid: w
transactiontypeid: "t"
startdate: 2021-06-01T10:00:00.5+02:00
hasend: yes
customrange: 3
amount: 12.50
description: ~
walletId: ignored
extra: {a: [1, 2, {b: c}]}
)",
                          s);
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(s.WalletID, "w");
    EXPECT_EQ(s.TransactionTypeID, "t");
    EXPECT_EQ(rfc(s.StartDate), "2021-06-01T10:00:00.5+02:00");
    EXPECT_TRUE(s.HasEnd);
    // A plain scalar keeps its source spelling in a text field: 3 becomes "3", and 12.50 below
    // keeps its trailing zero instead of becoming "12.5".
    EXPECT_EQ(s.CustomRange, "3");
    EXPECT_EQ(s.Amount, "12.50");
    EXPECT_EQ(s.Description, "preset");  // null leaves it

    models::Login l;
    // Email and rememberMe match no lower-case field name and are skipped without an error. Only
    // rememberme: off applies; had rememberMe matched instead, the flag would be true.
    EXPECT_FALSE(decodeYAML("Email: no\nrememberMe: true\nrememberme: off\n", l));
    EXPECT_EQ(l.Email, "");
    EXPECT_FALSE(l.RememberMe);

    struct Case {
        const char* body;
        const char* errorPrefix;
    };
    // Quoting matters for booleans: "true" in quotes is a string and is refused, while the plain
    // words yes and off are accepted elsewhere in this test.
    const Case cases[] = {
        {"", "EOF"},
        {"- a\n- b\n", "yaml: cannot unmarshal !!seq into value of type Login"},
        {"just text", "yaml: cannot unmarshal !!str into value of type Login"},
        {"rememberme: \"true\"\n", "yaml: cannot unmarshal \"true\" into field Login.rememberme of type bool"},
        {"rememberme: maybe\n", "yaml: cannot unmarshal \"maybe\" into field Login.rememberme of type bool"},
        {"email: [a]\n", "yaml: cannot unmarshal !!seq into field Login.email of type string"},
        {"email: a\n  b: c\n", "yaml: line "},
    };
    for (const auto& c : cases) {
        models::Login r;
        auto e = decodeYAML(c.body, r);
        EXPECT_TRUE(startsWith(e, c.errorPrefix)) << c.body << " -> " << errText(e);
    }
    models::NewTransactionBody t;
    EXPECT_TRUE(startsWith(decodeYAML("transactiondate: 2021-06-01\n", t), "parsing time \"2021-06-01\""));
}

TEST(YamlDecode, AliasesAndDeepNestingAreRefused) {
    // Each level repeats the one before nine times, so email would expand to 9 * 9 * 9 = 729
    // strings.
    const char* bomb = R"(
a: &a ["x","x","x","x","x","x","x","x","x"]
b: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a]
c: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b]
email: *c
)";
    models::Login l;
    EXPECT_EQ(errText(decodeYAML(bomb, l)), "yaml: aliases are not accepted");
    // One harmless alias gets the same answer, so the refusal depends on the alias being there and
    // not on the size it expands to.
    EXPECT_EQ(errText(decodeYAML("x: &v 1\nemail: *v\n", l)), "yaml: aliases are not accepted");

    // These brackets are never closed, so either a syntax error or a depth error would be
    // legitimate; only a non-empty message is required. The balanced 300 levels below leave depth
    // as the sole cause.
    auto e = decodeYAML(std::string(100000, '['), l);
    ASSERT_TRUE(e);
    EXPECT_NE(*e, "");
    EXPECT_EQ(errText(decodeYAML("x: " + std::string(300, '[') + std::string(300, ']') + "\n", l)),
              "yaml: nesting too deep");
}

// ---------------------------------------------------------------- MessagePack

template <class F>
std::string pack(F&& fill) {
    // The result is built from pointer and size because packed bodies may contain zero bytes,
    // which would cut off a string built from the pointer alone.
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    fill(pk);
    return std::string(buf.data(), buf.size());
}

TEST(MsgpackDecode, JsonKeysAndValueTypes) {
    auto body = pack([](auto& pk) {
        // The count must equal the number of key and value pairs packed below, eight here
        // including the one with key 7. A change to the pairs has to change it too.
        pk.pack_map(8);
        pk.pack(std::string("walletId"));
        pk.pack(std::string("w"));
        pk.pack(std::string("WalletID"));  // keys match exactly
        pk.pack(std::string("no"));
        pk.pack(std::string("customRange"));
        pk.pack(-3);
        pk.pack(std::string("amount"));
        pk.pack(12.5f);
        pk.pack(std::string("hasEnd"));
        pk.pack(true);
        pk.pack(std::string("startDate"));
        pk.pack(std::string("2021-06-01T10:00:00+02:00"));
        pk.pack(std::string("endDate"));  // timestamp extension, 96-bit form
        pk.pack_ext(12, -1);
        const char ts[12] = {0, 0, 0, 5, 0, 0, 0, 0, 0x60, (char)0xb6, 0x05, 0x20};
        pk.pack_ext_body(ts, sizeof ts);
        pk.pack(7);  // non-text keys are ignored
        pk.pack(std::string("x"));
    });
    models::NewSubscriptionBody s;
    auto err = decodeMsgpack(body, s);
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(s.WalletID, "w");
    EXPECT_EQ(s.CustomRange, "-3");
    // 12.5 is exact in binary, so the 32-bit float turns into "12.5" without rounding digits.
    EXPECT_EQ(s.Amount, "12.5");
    EXPECT_TRUE(s.HasEnd);
    EXPECT_EQ(rfc(s.StartDate), "2021-06-01T10:00:00+02:00");
    // The extension carries no zone, so the time reads as UTC, and its five nanoseconds must
    // survive.
    EXPECT_EQ(rfc(s.EndDate), "2021-06-01T10:00:00.000000005Z");

    struct Case {
        std::string body;
        std::string error;
    };
    auto field = [](const char* key, auto value) {
        return pack([&](auto& pk) {
            pk.pack_map(1);
            pk.pack(std::string(key));
            pk.pack(value);
        });
    };
    // Errors are compared whole here. The last body announces one entry with a five-byte key but
    // supplies four bytes; its literal is split because the e of "emai" would otherwise be read as
    // part of the hex escape.
    const Case cases[] = {
        {"", "EOF"},
        {field("amount", std::string("abc")),
         "msgpack: invalid number literal \"abc\" for field NewSubscriptionBody.amount"},
        {field("hasEnd", 1), "msgpack: cannot unmarshal number into field NewSubscriptionBody.hasEnd of type bool"},
        {field("walletId", 1.5),
         "msgpack: cannot unmarshal number into field NewSubscriptionBody.walletId of type string"},
        {field("startDate", std::string("2021-06-01")),
         R"(parsing time "2021-06-01": expected RFC 3339 form "2006-01-02T15:04:05Z07:00")"},
        {pack([](auto& pk) { pk.pack_array(0); }),
         "msgpack: cannot unmarshal array into value of type NewSubscriptionBody"},
        {std::string("\x81\xa5"
                     "emai"),
         "msgpack: unexpected EOF"},
    };
    for (const auto& c : cases) {
        models::NewSubscriptionBody r;
        EXPECT_EQ(errText(decodeMsgpack(c.body, r)), c.error);
    }
    models::NewSubscriptionBody nil;
    nil.Amount = "keep";
    // Nil is accepted both as the whole body and as a field's value, and neither resets Amount.
    EXPECT_FALSE(decodeMsgpack(std::string("\xc0", 1), nil));
    EXPECT_FALSE(decodeMsgpack(field("amount", msgpack::type::nil_t()), nil));
    EXPECT_EQ(nil.Amount, "keep");
}

// Declared sizes far beyond the body and deep nesting fail without
// allocating for the declared size or recursing.
TEST(MsgpackDecode, HostileSizesAndDepth) {
    // Every header declares 4294967295 entries or bytes and then ends, apart from the type byte of
    // the extension. The explicit lengths state how many bytes of each literal belong to the body.
    const std::string cases[] = {
        std::string("\xdf\xff\xff\xff\xff", 5),      // map32 of 4G entries
        std::string("\xdd\xff\xff\xff\xff", 5),      // array32
        std::string("\xdb\xff\xff\xff\xff", 5),      // str32
        std::string("\xc6\xff\xff\xff\xff", 5),      // bin32
        std::string("\xc9\xff\xff\xff\xff\x01", 6),  // ext32
    };
    for (const auto& body : cases) {
        models::Login l;
        EXPECT_TRUE(startsWith(decodeMsgpack(body, l), "msgpack: ")) << errText(decodeMsgpack(body, l));
    }
    models::Login l;
    // The closing nil completes 20000 one-element arrays, so the body is not truncated and only
    // its depth can be refused.
    EXPECT_EQ(errText(decodeMsgpack(std::string(20000, '\x91') + "\xc0", l)), "msgpack: nesting too deep");
}

}  // namespace
