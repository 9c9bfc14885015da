#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "libs.core/auth/basic.hpp"
#include "libs.core/auth/verifier.hpp"
#include "libs.core/protocol/base64.hpp"

namespace {

// Digests made independently (Python hashlib.pbkdf2_hmac, SHA-1, 1000 rounds, 64 bytes) as a
// settings file would hold them.
const std::map<std::string, std::string> users = {
    {"alice", "I4qn+yEJvAaOsPAlj92+5WAKTe5araau3vP32kGtx5aMx6+xpUWed1B+s2GQ13mva4SOXaxxL8Qpfcr7HqahHw=="},  // s3cret
    {"bob", "f/aBAmmyo9nOnfffGRalK57dlr8/67QGNY7SVTKLuvLvGDVALtDGpjyIzW0csNDO4rzYWIREKW14i7DdJsiTow=="},    // a:b:c
    {"a", "P9mu2AFxauTdh3ol3U6Rm97K+unVM8RNOkWxeymc5DiEVm61AciU0/0FVy17N0iRzAt2wekmtHfQzBLs7V1e+g=="},      // b
    {"\xc3\x89mile",
     "p0T+QYEOkrK+DmfsyEDhg3UcQcC7XzRP1qXOZfvg2S2G8EYvv/vMxl1KCMNM3ol12KrP8wJ2iTIelpqXoMUg9w=="},  // pässwörd
};

std::string payload(const std::string& text) { return base64::encode(text); }

TEST(StoredDigest, MatchesTheSettingsFileForm) {
    EXPECT_EQ(auth::basic::stored_digest("alice", "s3cret"), users.at("alice"));
    // "a:b" is shorter than 8 bytes: the salt is padded with "=".
    EXPECT_EQ(auth::basic::stored_digest("a", "b"), users.at("a"));
}

struct basic_case {
    const char* name;
    std::string payload;
    const char* expected_user;
};

TEST(BasicVerifier, ChecksCredentialsAgainstTheLocalUsers) {
    const basic_case cases[] = {
        {"right password", payload("alice:s3cret"), "alice"},
        {"password keeps the later colons", payload("bob:a:b:c"), "bob"},
        {"short salt", payload("a:b"), "a"},
        {"utf-8 name and password", payload("\xc3\x89mile:p\xc3\xa4ssw\xc3\xb6rd"), "\xc3\x89mile"},
        {"wrong password", payload("alice:s3cre"), ""},
        {"password split at a later colon", payload("bob:a:b"), ""},
        {"name differs in letter case", payload("Alice:s3cret"), ""},
        {"unknown user", payload("carol:s3cret"), ""},
        {"no colon", payload("alice"), ""},
        {"empty user name", payload(":s3cret"), ""},
        {"empty password", payload("alice:"), ""},
        {"empty payload", "", ""},
        {"digest given as password", payload("alice:" + users.at("alice")), ""},
    };
    for (const bool cache : {false, true}) {
        auth::basic::verifier2 verifier(users, cache, 60);
        for (const auto& c : cases) {
            const auto r = verifier.verify(c.payload);
            EXPECT_EQ(r.user_name, c.expected_user) << c.name << " cache " << cache;
            EXPECT_FALSE(r.from_cache) << c.name;
        }
    }
}

struct fake_clock {
    std::int64_t now = 1'000'000;
    auth::basic::verifier2::clock get() {
        return [this] { return now; };
    }
};

TEST(BasicVerifier, CacheAnswersUntilExpiryThenRenews) {
    fake_clock clock;
    auth::basic::verifier2 verifier(users, true, 100, clock.get());
    const auto p = payload("alice:s3cret");

    auto r = verifier.verify(p);
    EXPECT_EQ(r.user_name, "alice");
    EXPECT_FALSE(r.from_cache);

    clock.now += 100;  // the expiry second itself still answers
    r = verifier.verify(p);
    EXPECT_EQ(r.user_name, "alice");
    EXPECT_TRUE(r.from_cache);

    clock.now += 1;  // expired: computed again, and the entry renewed
    r = verifier.verify(p);
    EXPECT_EQ(r.user_name, "alice");
    EXPECT_FALSE(r.from_cache);

    clock.now += 50;
    r = verifier.verify(p);
    EXPECT_TRUE(r.from_cache);
}

TEST(BasicVerifier, FailuresAreNotCachedAndOffMeansNoCache) {
    fake_clock clock;
    auth::basic::verifier2 cached(users, true, 100, clock.get());
    for (int i = 0; i < 2; ++i) {
        const auto r = cached.verify(payload("alice:wrong"));
        EXPECT_EQ(r.user_name, "");
        EXPECT_FALSE(r.from_cache);
    }
    // A success under one payload is not an answer for another pair.
    EXPECT_EQ(cached.verify(payload("alice:s3cret")).user_name, "alice");
    EXPECT_EQ(cached.verify(payload("bob:s3cret")).user_name, "");

    auth::basic::verifier2 uncached(users, false, 100, clock.get());
    for (int i = 0; i < 3; ++i) {
        const auto r = uncached.verify(payload("alice:s3cret"));
        EXPECT_EQ(r.user_name, "alice");
        EXPECT_FALSE(r.from_cache);
    }
}

TEST(VerifierFront, ReachesTheBasicAndLabelVerifiersOfTheSettings) {
    auth::verifier_config config;
    config.users = users;
    config.labels = {{"192.0.2.10", "reception"}, {"2001:db8::1", "lab"}};
    config.cache_enable = true;
    config.cache_ttl = 7200;
    const auto front = auth::verifier_factory::construct(config);
    ASSERT_TRUE(front);

    EXPECT_EQ(front->verify_label("192.0.2.10"), "reception");
    EXPECT_EQ(front->verify_label("2001:db8::1"), "lab");
    // Only the exact text of the settings names a user.
    EXPECT_EQ(front->verify_label("2001:0db8::1"), "");
    EXPECT_EQ(front->verify_label("192.0.2.1"), "");
    EXPECT_EQ(front->verify_label(""), "");

    EXPECT_EQ(front->verify_basic(payload("alice:s3cret")).user_name, "alice");
    EXPECT_TRUE(front->verify_basic(payload("alice:s3cret")).from_cache);
    EXPECT_EQ(front->verify_basic(payload("alice:nope")).user_name, "");
}

TEST(VerifierFront, EmptySettingsNameNobody) {
    const auto front = auth::verifier_factory::construct({});
    ASSERT_TRUE(front);
    EXPECT_EQ(front->verify_label("127.0.0.1"), "");
    EXPECT_EQ(front->verify_basic(payload("alice:s3cret")).user_name, "");
}

}  // namespace
