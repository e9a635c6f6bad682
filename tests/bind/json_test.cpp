/*
 * Checks decodeJSON by itself: which fields a body fills, which presets it leaves alone, and the
 * exact text of each refusal. The tests decode into a new or preset record and compare afterwards;
 * errText turns a missing error into "<ok>", so an unexpected success fails the comparison too.
 * The cases go from syntax and top-level shape through key matching to the rules for numbers,
 * texts, booleans and instants, and end with the nesting limit.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"

using platform::bind::decodeJSON;

namespace {

// Errors are exact texts: the bind-error answer carries them unchanged.
TEST(JsonDecode, SyntaxAndEmptyBodyErrors) {
    struct Case {
        std::string body;
        std::string error;
    };
    // A body that is empty or only white space gives "EOF", one that breaks off inside a value
    // "unexpected EOF". The row with the zero byte states its length of 3, because a string built
    // from the bare literal would stop at that byte and test the empty body again.
    const Case cases[] = {
        {"", "EOF"},
        {" \r\n\t ", "EOF"},
        {"x", "invalid character 'x' looking for beginning of value"},
        {std::string("\0{}", 3), "invalid character '\\x00' looking for beginning of value"},
        {R"({"email":)", "unexpected EOF"},
        {R"({"email":"ab)", "unexpected EOF"},
        {R"({"email" "a"})", "invalid character '\"' after object key"},
        {R"({"email":"a",})", "invalid character '}' looking for beginning of object key string"},
        {R"({"email":"a" "password":"b"})", "invalid character '\"' after object key:value pair"},
        {R"({"x":[1 2]})", "invalid character '2' after array element"},
        {R"({"email":"\q"})", "invalid character 'q' in string escape code"},
        {R"({"email":"\u12x4"})", "invalid character 'x' in \\u hexadecimal character escape"},
        {"{\"email\":\"a\x01\"}", "invalid character '\\x01' in string literal"},
        {R"({"amount":1.})", "invalid character '}' after decimal point in numeric literal"},
        {R"({"amount":1e})", "invalid character '}' in exponent of numeric literal"},
        // A syntax error anywhere in the value outranks an earlier type error.
        {R"({"email":1,)", "unexpected EOF"},
    };
    for (const auto& c : cases) {
        models::NewTransactionBody r;
        EXPECT_EQ(errText(decodeJSON(c.body, r)), c.error) << c.body;
    }
}

TEST(JsonDecode, FirstValueOnlyAndTopLevelShapes) {
    models::Login l;
    // Decoding stops at the end of the first value, so the broken text behind it is never judged.
    EXPECT_FALSE(decodeJSON(R"({"email":"a"} trailing {garbage)", l));
    EXPECT_EQ(l.Email, "a");
    EXPECT_FALSE(decodeJSON(R"({"email":"b"}{"email":"c"})", l));
    EXPECT_EQ(l.Email, "b");

    // null changes nothing; presets survive.
    models::Login preset{"keep@x", "pw", true};
    EXPECT_FALSE(decodeJSON("null", preset));
    EXPECT_EQ(preset.Email, "keep@x");
    EXPECT_TRUE(preset.RememberMe);

    struct Case {
        const char* body;
        const char* error;
    };
    // At the top level the message names only the record type, as there is no field to name yet.
    // null is missing here because it is accepted.
    const Case cases[] = {
        {"[]", "json: cannot unmarshal array into value of type Login"},
        {R"("s")", "json: cannot unmarshal string into value of type Login"},
        {"12", "json: cannot unmarshal number into value of type Login"},
        {"true", "json: cannot unmarshal bool into value of type Login"},
    };
    for (const auto& c : cases) {
        models::Login r;
        EXPECT_EQ(errText(decodeJSON(c.body, r)), c.error) << c.body;
    }
}

TEST(JsonDecode, KeyMatching) {
    models::Login l;
    // JSON keys match without regard to case, unlike form keys, which must be spelt exactly.
    EXPECT_FALSE(decodeJSON(R"({"EMAIL":"upper","Password":"p","REMEMBERme":true})", l));
    EXPECT_EQ(l.Email, "upper");
    EXPECT_EQ(l.Password, "p");
    EXPECT_TRUE(l.RememberMe);

    // Last duplicate wins, whatever the case of either.
    EXPECT_FALSE(decodeJSON(R"({"email":"a","Email":"b"})", l));
    EXPECT_EQ(l.Email, "b");

    // Unknown keys are skipped with their values, however deep; escapes in
    // keys are decoded before matching.
    models::Login u;
    EXPECT_FALSE(decodeJSON(R"({"x":{"email":"no","y":[1,{"email":"no"},[[]]]},"\u0065mail":"yes","z":null})", u));
    EXPECT_EQ(u.Email, "yes");

    // An exact match beats a case-folded one; otherwise the first folded field.
    CasePair p;
    // "Name" also folds onto the key of Lower, which stands first in the schema. Without the
    // preference for exact matches the value would end up there.
    EXPECT_FALSE(decodeJSON(R"({"Name":"exact"})", p));
    EXPECT_EQ(p.Upper, "exact");
    EXPECT_EQ(p.Lower, "");
    CasePair q;
    // "NAME" equals neither key exactly, so schema order decides and Lower gets it. Reordering the
    // fields of CasePair would change this result.
    EXPECT_FALSE(decodeJSON(R"({"NAME":"folded"})", q));
    EXPECT_EQ(q.Lower, "folded");
    EXPECT_EQ(q.Upper, "");

    // LONG S folds onto 's'.
    models::NewTransactionBody t;
    // The two escaped bytes are U+017F in UTF-8. The literal is split after them because the "c"
    // that follows would be read as part of the hex escape.
    EXPECT_FALSE(
        decodeJSON("{\"de\xc5\xbf"
                   "cription\":\"d\"}",
                   t));
    EXPECT_EQ(t.Description, "d");
}

TEST(JsonDecode, NumberTexts) {
    struct Case {
        const char* body;
        const char* amount;  // expected field, or nullptr when an error is expected
        const char* error;
    };
    // Amounts are kept as text, so 12.50 does not lose its zero. A quoted amount must itself be a
    // valid JSON number: the leading zero of "01" and the space in " 1" are both refused. The
    // error shows the literal with its own quotes, escaped once more. null leaves the preset.
    const Case cases[] = {
        {R"({"amount":12.5})", "12.5", nullptr},
        {R"({"amount":12.50})", "12.50", nullptr},  // the literal as written
        {R"({"amount":-0})", "-0", nullptr},
        {R"({"amount":1E+3})", "1E+3", nullptr},
        {R"({"amount":"12.5"})", "12.5", nullptr},
        {R"({"amount":null})", "preset", nullptr},
        {R"({"amount":""})", nullptr, R"(json: invalid number literal, trying to unmarshal "\"\"" into Number)"},
        {R"({"amount":"abc"})", nullptr, R"(json: invalid number literal, trying to unmarshal "\"abc\"" into Number)"},
        {R"({"amount":" 1"})", nullptr, R"(json: invalid number literal, trying to unmarshal "\" 1\"" into Number)"},
        {R"({"amount":"01"})", nullptr, R"(json: invalid number literal, trying to unmarshal "\"01\"" into Number)"},
        {R"({"amount":true})", nullptr,
         "json: cannot unmarshal bool into field NewTransactionBody.amount of type number"},
        {R"({"amount":[1]})", nullptr,
         "json: cannot unmarshal array into field NewTransactionBody.amount of type number"},
    };
    for (const auto& c : cases) {
        models::NewTransactionBody r;
        r.Amount = "preset";
        auto err = decodeJSON(c.body, r);
        if (c.amount) {
            // The streamed part is evaluated only when the expectation fails, so err holds a text
            // whenever it is read here.
            EXPECT_FALSE(err) << c.body << ": " << *err;
            EXPECT_EQ(r.Amount, c.amount) << c.body;
        } else {
            EXPECT_EQ(errText(err), c.error) << c.body;
        }
    }
}

TEST(JsonDecode, TextsBooleansAndTypeErrors) {
    struct Case {
        const char* body;
        const char* error;
    };
    // No value is converted between kinds: "true" in quotes is not a boolean, nor is 1. The
    // message gives the field's name from the schema, not the key as sent, so REMEMBERME is
    // reported as rememberMe.
    const Case cases[] = {
        {R"({"email":5})", "json: cannot unmarshal number into field Login.email of type string"},
        {R"({"email":{"a":1}})", "json: cannot unmarshal object into field Login.email of type string"},
        {R"({"email":false})", "json: cannot unmarshal bool into field Login.email of type string"},
        {R"({"rememberMe":"true"})", "json: cannot unmarshal string into field Login.rememberMe of type bool"},
        {R"({"rememberMe":1})", "json: cannot unmarshal number into field Login.rememberMe of type bool"},
        {R"({"REMEMBERME":0})", "json: cannot unmarshal number into field Login.rememberMe of type bool"},
    };
    for (const auto& c : cases) {
        models::Login r;
        EXPECT_EQ(errText(decodeJSON(c.body, r)), c.error) << c.body;
    }

    models::Login l{"keep", "keep", true};
    // A null member leaves its field as it was, while false is a real value and overwrites the
    // preset true.
    EXPECT_FALSE(decodeJSON(R"({"email":null,"password":"new","rememberMe":false})", l));
    EXPECT_EQ(l.Email, "keep");
    EXPECT_EQ(l.Password, "new");
    EXPECT_FALSE(l.RememberMe);

    // Escapes decode; bytes that are not UTF-8 become U+FFFD.
    models::Login e;
    EXPECT_FALSE(
        decodeJSON("{\"email\":\"a\\u00e9\\n\\ud83d\\ude00\xff"
                   "b\"}",
                   e));
    EXPECT_EQ(e.Email,
              "a\xc3\xa9\n\xf0\x9f\x98\x80\xef\xbf\xbd"
              "b");

    // Unpaired surrogate escapes are valid JSON; each becomes U+FFFD.
    models::Login s;
    EXPECT_FALSE(decodeJSON(R"({"email":"\ud800x\udc00\\ud800\ud83d\ud83d\ude00"})", s));
    EXPECT_EQ(s.Email, "\xef\xbf\xbdx\xef\xbf\xbd\\ud800\xef\xbf\xbd\xf0\x9f\x98\x80");
}

TEST(JsonDecode, Instants) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted and written back identically
    };
    // Accepted rows must come back character for character, so neither the digits of the fraction
    // nor the offset may be normalised. An empty text is an error here, although an empty form
    // value gives the zero instant.
    const Case cases[] = {
        {"2021-06-01T10:34:56Z", nullptr},
        {"2021-06-01T10:34:56.123456789+02:00", nullptr},
        {"2021-06-01T10:34:56.5-05:30", nullptr},
        {"2021-01-01", R"(parsing time "2021-01-01": expected RFC 3339 form "2006-01-02T15:04:05Z07:00")"},
        {"2021-06-01T10:34:56",
         R"(parsing time "2021-06-01T10:34:56": expected RFC 3339 form "2006-01-02T15:04:05Z07:00")"},
        {"", R"(parsing time "": expected RFC 3339 form "2006-01-02T15:04:05Z07:00")"},
    };
    for (const auto& c : cases) {
        models::NewTransactionBody r;
        auto err = decodeJSON(std::string(R"({"transactionDate":")") + c.text + "\"}", r);
        if (!c.error) {
            EXPECT_FALSE(err) << c.text << ": " << *err;
            EXPECT_EQ(rfc(r.TransactionDate), c.text);
        } else {
            EXPECT_EQ(errText(err), c.error);
        }
    }
    models::NewTransactionBody r;
    EXPECT_EQ(errText(decodeJSON(R"({"transactionDate":20210101})", r)),
              "json: cannot unmarshal number into field NewTransactionBody.transactionDate of type time");
    // The written offset is kept, not converted.
    EXPECT_FALSE(decodeJSON(R"({"transactionDate":"2021-06-01T12:00:00+02:00"})", r));
    // Two hours are 7200 seconds. The next check shows that equality compares the moment and not
    // the offset: 12:00 at +02:00 equals 10:00 in UTC.
    EXPECT_EQ(r.TransactionDate.offset(), 7200);
    EXPECT_EQ(r.TransactionDate, at("2021-06-01T10:00:00Z"));
}

TEST(JsonDecode, RegistrationBodyFillsTheUserEntity) {
    models::User u;
    // The id, the creation date and the active flag are filled from the body like any other field.
    // dateUpdated is not sent and stays the zero instant.
    EXPECT_FALSE(decodeJSON(R"({"id":"i","dateCreated":"2021-06-01T10:00:00Z","isActive":true,
                               "username":"n","password":"p","email":"e"})",
                            u));
    EXPECT_EQ(u.Id, "i");
    EXPECT_EQ(rfc(u.DateCreated), "2021-06-01T10:00:00Z");
    EXPECT_TRUE(u.DateUpdated.isZero());
    EXPECT_TRUE(u.IsActive);
    EXPECT_EQ(u.Username, "n");
    EXPECT_EQ(u.Password, "p");
    EXPECT_EQ(u.Email, "e");
}

// Hostile nesting ends in an error, never in stack exhaustion.
TEST(JsonDecode, NestingDepthIsBounded) {
    // The outer object counts as one level, hence one bracket fewer: nested(10000) holds 9999
    // arrays. levels must be at least 1, since the subtraction is unsigned.
    auto nested = [](std::size_t levels) {
        return R"({"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    models::Login l;
    // Exactly 10000 levels pass and one more fails, even though the nesting sits under an unknown
    // key whose value is only skipped.
    EXPECT_FALSE(decodeJSON(nested(10000), l));
    EXPECT_EQ(errText(decodeJSON(nested(10001), l)), "json: exceeded max depth");
    // The depth error comes before the end of the input is reached, or this would read "unexpected
    // EOF".
    EXPECT_EQ(errText(decodeJSON(std::string(1'000'000, '['), l)), "json: exceeded max depth");
    // Braces cannot nest without keys, so the second one is already a syntax error and the depth
    // never grows.
    EXPECT_EQ(errText(decodeJSON(std::string(1'000'000, '{'), l)),
              "invalid character '{' looking for beginning of object key string");
}

}  // namespace
