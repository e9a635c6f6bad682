/*
 * Checks password hashing and verification against bcrypt's rules and against a second
 * implementation. Hashes made here are verified here and by Python's bcrypt, and hashes made there
 * are verified here. The remaining tests cover the limits of the input: bytes after the 72nd do
 * not count, passwords with a NUL are refused, and stored texts that are not complete bcrypt
 * hashes match nothing.
 */
#include "pkg/platform/password/password.hpp"

#include <crypt.h>
#include <gtest/gtest.h>

#include "support/python.hpp"

namespace {

using namespace std::string_literals;
using platform::password::hash;
using platform::password::verify;

TEST(Password, HashFormAndRoundTrip) {
    const auto a = hash("correct horse");
    const auto b = hash("correct horse");
    ASSERT_TRUE(a && b);
    // 7 characters of method and cost, 22 of salt and 31 of hash make 60.
    EXPECT_EQ(a->size(), 60u);
    EXPECT_EQ(a->substr(0, 7), "$2a$10$");
    EXPECT_NE(*a, *b);  // fresh salt each time
    EXPECT_TRUE(verify("correct horse", *a));
    EXPECT_TRUE(verify("correct horse", *b));
    EXPECT_FALSE(verify("correct horsf", *a));
    EXPECT_FALSE(verify("Correct horse", *a));
    EXPECT_FALSE(verify("", *a));

    const auto empty = hash("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(verify("", *empty));
    EXPECT_FALSE(verify(" ", *empty));
}

TEST(Password, HashesOfAnIndependentImplementationVerify) {
    // python3-bcrypt: hashpw(pw, gensalt(10, b"2a")), and one 2b for the last.
    const std::pair<std::string, const char*> vectors[] = {
        {"correct horse", "$2a$10$yjglVRVC2j61KK6MUewAW.m.jlFG8VRVHMklxIrP4DTVNvrzsG4qu"},
        {"p\xC3\xA4ssw\xC3\xB6rd \xE2\x9C\x93", "$2a$10$x0io5I/fa66sAX/4ALKPPu50PGPwtpi3ikOAkNpbOCSF0uqlC/2Gu"},
        {"", "$2a$10$XWQuvlddwQX6S9oG.9.nu.FINeW3E3SrmeFRwkkN/buQIv5hX9KQe"},
        {std::string(72, 'a') + "tail-ignored", "$2a$10$NIlkhT6eYWwTUDLzLZ1aD.sEIhGQCG4MY75Lq3sqJ9BaUwJY1YHOu"},
        {"correct horse", "$2b$10$iGIdL7TtbxlmgYp2by.x..nKRcRNWNjnOXiQNCfQVp2LbqJg726UC"},
    };
    for (const auto& [pw, h] : vectors) {
        SCOPED_TRACE(h);
        EXPECT_TRUE(verify(pw, h));
        // Past 72 bytes an added x is ignored and the password would still verify, so the 84-byte
        // entry is left out of this check.
        if (pw.size() < 72) {
            EXPECT_FALSE(verify(pw + "x", h));
        }
        EXPECT_FALSE(verify("wrong", h));
    }
}

TEST(Password, OurHashesVerifyWithPythonBcrypt) {
    const std::string pw = "p\xC3\xA4ssw\xC3\xB6rd \xE2\x9C\x93";
    const auto h = hash(pw);
    ASSERT_TRUE(h);
    const auto r = testpy::run(R"(
import sys
try:
    import bcrypt
except ImportError:
    sys.exit(3)
pw, h = sys.argv[1].encode(), sys.argv[2].encode()
print(bcrypt.checkpw(pw, h), bcrypt.checkpw(pw + b"x", h))
)",
                               {pw, *h});
    // The script exits with 3 when bcrypt cannot be imported. The skip has to come before the
    // status check, or a machine without the module would fail the test.
    if (testpy::unavailable(r)) GTEST_SKIP() << "python3 with bcrypt not available";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "True False\n");
}

TEST(Password, OnlyTheFirst72BytesCount) {
    const std::string base(72, 'k');
    const auto h = hash(base + "first tail");
    ASSERT_TRUE(h);
    EXPECT_TRUE(verify(base, *h));
    EXPECT_TRUE(verify(base + "another tail", *h));
    // Leaving out one k must fail, which shows that the 72nd byte still counts.
    EXPECT_FALSE(verify(base.substr(0, 71), *h));

    // Far beyond what the crypt library accepts as a passphrase.
    const std::string huge(4096, 'z');
    const auto hh = hash(huge);
    ASSERT_TRUE(hh);
    EXPECT_TRUE(verify(huge, *hh));
    EXPECT_TRUE(verify(std::string(72, 'z'), *hh));
}

TEST(Password, NulBytesAreRefused) {
    // The s suffix keeps the bytes after the NUL; a plain literal would arrive as "ab".
    EXPECT_FALSE(hash("ab\0cd"s));
    EXPECT_FALSE(hash("\0"s));
    const auto prefix = hash("ab");
    ASSERT_TRUE(prefix);
    // Cut at the NUL, as a C string is, this password would equal "ab" and match the hash.
    EXPECT_FALSE(verify("ab\0cd"s, *prefix));
    EXPECT_TRUE(verify("ab", *prefix));
}

TEST(Password, StoredTextsThatAreNoBcryptHashNeverMatch) {
    const std::string pw = "secret";
    const auto good = hash(pw);
    ASSERT_TRUE(good);
    // Hashes of other crypt methods that the library itself would accept.
    const std::string sha512 = crypt(pw.c_str(), "$6$saltsaltsalt$");
    // crypt returns a buffer that the next call overwrites, so each result is copied into a string
    // at once.
    const std::string des = crypt(pw.c_str(), "ab");
    ASSERT_TRUE(verify(pw, *good));

    std::string badChar = *good;
    // The hash part starts at index 29, so this puts a character outside bcrypt's alphabet into it
    // while the length stays 60.
    badChar[30] = '!';
    std::string cost03 = *good;
    // The cost becomes 03, below bcrypt's minimum of 04.
    cost03[4] = '0';
    cost03[5] = '3';
    std::string x = *good;
    x[2] = 'x';
    const std::string cases[] = {
        "",
        pw,
        "*0",
        "*",
        good->substr(0, 59),
        *good + "\n",
        *good + "\0"s,
        good->substr(0, 29),  // settings without a hash
        badChar,
        cost03,
        x,
        sha512,
        des,
    };
    for (const auto& stored : cases) {
        SCOPED_TRACE(stored);
        EXPECT_FALSE(verify(pw, stored));
    }
}

}  // namespace
