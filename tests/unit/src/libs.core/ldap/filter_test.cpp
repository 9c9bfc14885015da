#include "libs.core/ldap/filter.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/unit/support/error_of.hpp"

namespace {

using namespace std::string_literals;

TEST(LdapEscape, EachSpecialByteInEachValue) {
    struct row {
        std::string raw, escaped;
    };
    const row rows[] = {
        {"a(b", "a\\28b"},   {"a)b", "a\\29b"},        {"a*b", "a\\2ab"},
        {"a\\b", "a\\5cb"},  {"a\0b"s, "a\\00b"},      {"()*\\", "\\28\\29\\2a\\5c"},
        {"plain", "plain"},  {"", ""},                 {"\xc3\xa9=,", "\xc3\xa9=,"},
    };
    for (const auto& r : rows) EXPECT_EQ(ldap1::escape_value(r.raw), r.escaped) << r.raw;

    // Every value the filter carries goes through the same escaping.
    const auto u = ldap1::user_of("a(b@x*y");
    const ldap1::group g{"n", "cn=g\\,1(x)", "", "5*", false};
    EXPECT_EQ(ldap1::search_filter(u, g),
              "(|(&(|(userPrincipalName=a\\28b@x\\2ay)(sAMAccountName=a\\28b))(memberOf=cn=g\\5c,1\\28x\\29))"
              "(&(|(userPrincipalName=a\\28b@x\\2ay)(sAMAccountName=a\\28b))(primaryGroupId=5\\2a)))");
}

TEST(LdapFilter, FourShapes) {
    const auto u = ldap1::user_of("bob@corp.example");
    const std::string person = "(|(userPrincipalName=bob@corp.example)(sAMAccountName=bob))";
    struct row {
        bool recursive;
        std::string rid, filter;
    };
    const row rows[] = {
        {false, "", "(&" + person + "(memberOf=cn=g))"},
        {true, "", "(&" + person + "(memberOf:1.2.840.113556.1.4.1941:=cn=g))"},
        {false, "513", "(|(&" + person + "(memberOf=cn=g))(&" + person + "(primaryGroupId=513)))"},
        {true, "513",
         "(|(&" + person + "(memberOf:1.2.840.113556.1.4.1941:=cn=g))(&" + person + "(primaryGroupId=513)))"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(ldap1::search_filter(u, ldap1::group{"g", "cn=g", "", r.rid, r.recursive}), r.filter);
    }
}

TEST(LdapFilter, StrippedNameIsBeforeTheLastAt) {
    EXPECT_EQ(ldap1::user_of("a@b@c").name_stripped, "a@b");
    EXPECT_EQ(ldap1::user_of("plain").name_stripped, "plain");
    EXPECT_EQ(ldap1::user_of("@x").name_stripped, "");
}

TEST(LdapUri, Forms) {
    struct row {
        int type;
        std::string address;
        long long port;
        std::string uri;
    };
    const row rows[] = {
        {0, "192.0.2.7", 389, "ldap://192.0.2.7:389"},
        {0, "dc1.corp.example", 3268, "ldap://dc1.corp.example:3268"},
        {0, "::1", 389, "ldap://[::1]:389"},
        {0, "fe80::1%2", 389, "ldap://[fe80::1%2]:389"},
        {0, "[2001:db8::5]", 389, "ldap://[2001:db8::5]:389"},
        {2, "dc1.corp.example", 636, "ldaps://dc1.corp.example:636"},
        {2, "::1", 636, "ldaps://[::1]:636"},
    };
    for (const auto& r : rows) EXPECT_EQ(ldap1::construct_uri(r.type, r.address, r.port), r.uri) << r.address;
}

TEST(LdapUri, Errors) {
    struct row {
        int type;
        std::string address, text;
    };
    const row rows[] = {
        {0, "", "connection::construct_uri - host is empty"},
        {2, "", "connection::construct_uri - host is empty"},
        {1, "dc1", "protocol::ldap::connection_factory - invalid connection type"},
        {3, "dc1", "protocol::ldap::connection_factory - invalid connection type"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(ostrany::test::error_of([&] { ldap1::construct_uri(r.type, r.address, 389); }), r.text);
    }
}

TEST(LdapBindUser, Splits) {
    struct row {
        std::string bind_user, user, domain_text, realm;
    };
    const row rows[] = {
        {"svc@corp.example", "svc", "corp.example", "CORP.EXAMPLE"},
        {"svc", "svc", "<not available>", ""},
        {"svc@a@b", "svc", "<not available>", ""},
        {"svc@", "svc", "", ""},
        {"@corp", "", "corp", "CORP"},
        {"Svc@Corp.Example", "Svc", "Corp.Example", "CORP.EXAMPLE"},
    };
    for (const auto& r : rows) {
        const auto id = ldap1::split_bind_user(r.bind_user);
        EXPECT_EQ(id.user, r.user) << r.bind_user;
        EXPECT_EQ(id.domain_text(), r.domain_text) << r.bind_user;
        EXPECT_EQ(id.realm(), r.realm) << r.bind_user;
    }
}

TEST(LdapSearch, Attributes) {
    EXPECT_NO_THROW(ldap1::check_attributes("(x=1)", {"sAMAccountName", "userPrincipalName", "primaryGroupId",
                                                        "memberOf"}));
    EXPECT_EQ(ostrany::test::error_of([] { ldap1::check_attributes("(x=1)", {}); }),
              "ldap::connection::search - cannot search for filter '(x=1)' because no attributes specified");
    EXPECT_EQ(ostrany::test::error_of([] { ldap1::check_attributes("(x=1)", {"sAMAccountName", "cn"}); }),
              "searching for attribute cn was not tested!");
}

TEST(LdapSearch, Codes) {
    using ldap1::search_outcome;
    struct row {
        int code;
        search_outcome outcome;
    };
    const row rows[] = {
        {0, search_outcome::entries}, {32, search_outcome::empty},  {-5, search_outcome::timeout},
        {3, search_outcome::timeout}, {-1, search_outcome::failed}, {1, search_outcome::failed},
        {50, search_outcome::failed}, {4, search_outcome::failed},
    };
    for (const auto& r : rows) EXPECT_EQ(ldap1::classify_search(r.code), r.outcome) << r.code;
}

}  // namespace
