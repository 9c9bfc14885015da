#include <string>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "include.core/utility/memory/spare_texts.hpp"

namespace {

// A stash of its own per test: the parameters make the type.
template <int N>
using stash = utility::spare_texts<std::integral_constant<int, N>, 2, 4096>;

TEST(SpareTexts, AGivenBackTextComesBackEmptyWithItsRoom) {
    using s = stash<1>;
    std::string text(1000, 'x');
    const auto room = text.capacity();
    const char* where = text.data();
    s::give_back(text);
    EXPECT_TRUE(text.empty());
    EXPECT_LE(text.capacity(), std::string().capacity());  // the caller holds no room after

    EXPECT_GE(s::take(2000).capacity(), 2000u);  // too little room: a new one
    std::string again = s::take(10);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(again.capacity(), room);
    EXPECT_EQ(again.data(), where);
    EXPECT_EQ(s::take(0).capacity(), std::string().capacity());  // none left
}

TEST(SpareTexts, TakesOneWithRoomEnough) {
    using s = stash<4>;
    std::string small(100, 's'), large(3000, 'l');
    const char* where_large = large.data();
    s::give_back(large);
    s::give_back(small);
    EXPECT_EQ(s::take(1000).data(), where_large);  // the small one, given back last, has too little room
    EXPECT_GE(s::take(50).capacity(), 100u);
}

// The stashes of two tags are apart.
TEST(SpareTexts, TagsKeepTheirOwn) {
    std::string text(1000, 'x');
    stash<5>::give_back(text);
    EXPECT_EQ(stash<6>::take(0).capacity(), std::string().capacity());
    EXPECT_GE(stash<5>::take(0).capacity(), 1000u);
}

TEST(SpareTexts, EachThreadHasItsOwn) {
    using s = stash<3>;
    std::string text(1000, 'x');
    s::give_back(text);
    std::thread([] { EXPECT_EQ(s::take(0).capacity(), std::string().capacity()); }).join();
    EXPECT_GE(s::take(0).capacity(), 1000u);
}

// What a thread keeps is bounded: at most KeptMost texts, none with more room than RoomMost.
TEST(SpareTexts, KeepsNoMoreThanItsBoundAndNoTextTooLarge) {
    using s = stash<7>;  // two texts of at most 4 KiB
    std::string huge(8000, 'h');
    s::give_back(huge);
    EXPECT_EQ(s::take(0).capacity(), std::string().capacity());  // freed, not kept

    std::string a(1000, 'a'), b(1000, 'b'), c(1000, 'c');
    s::give_back(a);
    s::give_back(b);
    s::give_back(c);  // one past the bound: freed
    EXPECT_GE(s::take(0).capacity(), 1000u);
    EXPECT_GE(s::take(0).capacity(), 1000u);
    EXPECT_EQ(s::take(0).capacity(), std::string().capacity());
}

}  // namespace
