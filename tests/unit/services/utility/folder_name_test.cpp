// Folder names made from user ids and domains stay one folder inside their parent.
#include <gtest/gtest.h>

#include "services/utility/folder_name.hpp"

namespace {

TEST(FolderName, ColonsBecomeUnderscores) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"fe80::1", "fe80__1"},
        {"192.168.1.7", "192.168.1.7"},
        {"DOMAIN\\user", "DOMAIN\\user"},
        {"example.com:8443", "example.com_8443"},
        {"...", "..."},
        {":", "_"},
        {std::string(255, 'a'), std::string(255, 'a')},
        {"b\xc3\xa4r", "b\xc3\xa4r"},
        // Bytes that are not UTF-8 read as U+FFFD, as the report files show them; an overlong "/" too.
        {"b\xffob", "b\xef\xbf\xbdob"},
        {"x\xc0\xafy", "x\xef\xbf\xbd\xef\xbf\xbdy"},
        {"\xc3", "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        std::string got;
        EXPECT_FALSE(utility::folder_name(c.in, got)) << c.in;
        EXPECT_EQ(got, c.out);
    }
}

TEST(FolderName, RefusesNamesThatLeaveOrBreakTheFolder) {
    const std::string refused[] = {"", ".", "..", "a/b", "/", "../x", std::string("a\0b", 3), "a\nb", "tab\there",
                                   "del\x7f", std::string(256, 'a'), std::string(86, '\xff')};
    for (const auto& name : refused) {
        std::string got = "left over";
        const auto e = utility::folder_name(name, got);
        EXPECT_TRUE(e) << name;
        EXPECT_TRUE(got.empty()) << name;
        EXPECT_EQ(e.text().find('\n'), std::string::npos) << "the error shows no control character";
    }
}

}  // namespace
