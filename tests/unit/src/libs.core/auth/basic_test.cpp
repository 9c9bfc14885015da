#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "include.core/utility/text/base64.hpp"
#include "libs.core/auth/basic.hpp"
#include "libs.core/auth/verifier.hpp"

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
        // Only the exact Base64 of the pair counts: nothing may follow it, and it must be padded.
        {"junk after the text", payload("alice:s3cret") + "!!!x", ""},
        {"junk after the padding", "w4ltaWxlOnDDpHNzd8O2cmQ=x", ""},
        {"text after the padding", "w4ltaWxlOnDDpHNzd8O2cmQ=YTpi", ""},
        {"padding left out", "w4ltaWxlOnDDpHNzd8O2cmQ", ""},
        {"unused bits set", "w4ltaWxlOnDDpHNzd8O2cmR=", ""},
        {"blank inside", "YWxp Y2U6czNjcmV0", ""},
        {"trailing line end", payload("alice:s3cret") + "\r\n", ""},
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

// A digest that takes any password of "anyone", so that many distinct successes cost nothing.
std::string any_password(std::string_view user, std::string_view) { return user == "anyone" ? "D" : ""; }

TEST(BasicVerifier, CacheKeepsTheMostRecentlyUsedSuccessesUpToItsCapacity) {
    fake_clock clock;
    auth::basic::verifier2 verifier({{"anyone", "D"}}, true, 100, clock.get(), any_password);
    const auto p = [](std::size_t i) { return payload("anyone:" + std::to_string(i)); };
    const std::size_t capacity = auth::basic::verifier2::default_cache_capacity;
    ASSERT_EQ(capacity, 10'000u);
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_FALSE(verifier.verify(p(i)).from_cache) << i;
    EXPECT_TRUE(verifier.verify(p(0)).from_cache);  // now the most recently used
    EXPECT_FALSE(verifier.verify(p(capacity)).from_cache);  // one more: the oldest unused one (1) goes
    EXPECT_TRUE(verifier.verify(p(0)).from_cache);
    EXPECT_TRUE(verifier.verify(p(2)).from_cache);
    EXPECT_TRUE(verifier.verify(p(capacity)).from_cache);
    const auto again = verifier.verify(p(1));
    EXPECT_EQ(again.user_name, "anyone");
    EXPECT_FALSE(again.from_cache);
}

// A digest that, for one user name, holds until the test lets it go.
class held_digest {
public:
    explicit held_digest(std::string user) : user_(std::move(user)) {}
    auth::basic::verifier2::digest_function get() {
        return [this](std::string_view user, std::string_view password) {
            if (user == user_) {
                std::unique_lock lock(mutex_);
                ++running_;
                peak_ = std::max(peak_, running_);
                changed_.notify_all();
                changed_.wait(lock, [this] { return released_; });
                --running_;
            }
            return auth::basic::stored_digest(user, password);
        };
    }
    void wait_until_running() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return running_ > 0; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int peak() {
        std::lock_guard lock(mutex_);
        return peak_;
    }

private:
    std::string user_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int running_ = 0;
    int peak_ = 0;
    bool released_ = false;
};

TEST(BasicVerifier, AHeldDigestStallsNeitherCachedUsersNorOtherNames) {
    held_digest digest("bob");
    auth::basic::verifier2 verifier(users, true, 100, {}, digest.get());
    ASSERT_EQ(verifier.verify(payload("alice:s3cret")).user_name, "alice");  // now cached

    auto guess = std::async(std::launch::async, [&] { return verifier.verify(payload("bob:guess")); });
    digest.wait_until_running();
    // Each of these would wait for bob's digest if the checks shared one lock.
    auto others = std::async(std::launch::async, [&] {
        return std::vector<auth::basic::result>{verifier.verify(payload("alice:s3cret")),
                                                verifier.verify(payload("a:b")),
                                                verifier.verify(payload("carol:s3cret"))};
    });
    const bool done = others.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    digest.release();
    ASSERT_TRUE(done) << "checks waited behind another user's digest";
    const auto answers = others.get();
    EXPECT_EQ(answers[0].user_name, "alice");
    EXPECT_TRUE(answers[0].from_cache);
    EXPECT_EQ(answers[1].user_name, "a");
    EXPECT_EQ(answers[2].user_name, "");
    EXPECT_EQ(guess.get().user_name, "");
}

TEST(BasicVerifier, DigestsOfOneUserNameRunOneAtATime) {
    held_digest digest("bob");
    auth::basic::verifier2 verifier(users, true, 100, {}, digest.get());
    auto first = std::async(std::launch::async, [&] { return verifier.verify(payload("bob:a:b:c")); });
    digest.wait_until_running();
    std::vector<std::future<auth::basic::result>> more;
    for (int i = 0; i < 3; ++i)
        more.push_back(std::async(std::launch::async, [&, i] { return verifier.verify(payload("bob:" + std::to_string(i))); }));
    // Give the others a chance to reach the digest; if they could, the peak would show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    digest.release();
    EXPECT_EQ(first.get().user_name, "bob");
    for (auto& f : more) EXPECT_EQ(f.get().user_name, "");
    EXPECT_EQ(digest.peak(), 1);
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
