#include "libs.core/ldap/filter.hpp"

#include <ldap.h>

#include <stdexcept>

#include "include.core/utility/text/text.hpp"

namespace ldap1 {

user user_of(const std::string& name) {
    const auto at = name.rfind('@');
    return {name, at == std::string::npos ? name : name.substr(0, at)};
}

std::string escape_value(std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\0' || c == '(' || c == ')' || c == '*' || c == '\\') {
            const auto b = static_cast<unsigned char>(c);
            out += '\\';
            out += hex[b >> 4];
            out += hex[b & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

std::string user_filter(const user& who) {
    return "(|(userPrincipalName=" + escape_value(who.name) + ")(sAMAccountName=" +
           escape_value(who.name_stripped) + "))";
}

std::string search_filter(const user& who, const group& g) {
    const auto person = user_filter(who);
    const auto dn = escape_value(g.dn);
    const auto in_group =
        g.recursive ? "(memberOf:1.2.840.113556.1.4.1941:=" + dn + ")" : "(memberOf=" + dn + ")";
    const auto membership = "(&" + person + in_group + ")";
    if (g.rid.empty()) return membership;
    return "(|" + membership + "(&" + person + "(primaryGroupId=" + escape_value(g.rid) + ")))";
}

std::string construct_uri(int connection_type, const std::string& address, long long port) {
    const char* scheme = nullptr;
    if (connection_type == 0) {
        scheme = "ldap://";
    } else if (connection_type == 2) {
        scheme = "ldaps://";
    } else {
        throw std::runtime_error("protocol::ldap::connection_factory - invalid connection type");
    }
    if (address.empty()) throw std::runtime_error("connection::construct_uri - host is empty");
    const bool v6 = address.find(':') != std::string::npos && address.front() != '[';
    return scheme + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string bind_identity::realm() const {
    std::string r = has_domain ? domain : std::string();
    utility::text::ascii_upper_in_place(r);
    return r;
}

std::string bind_identity::domain_text() const { return has_domain ? domain : "<not available>"; }

bind_identity split_bind_user(const std::string& bind_user) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto at = bind_user.find('@', start);
        parts.push_back(bind_user.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    bind_identity id;
    id.user = parts.front();
    if (parts.size() == 2) {
        id.domain = parts[1];
        id.has_domain = true;
    }
    return id;
}

void check_attributes(const std::string& filter, const std::vector<std::string>& attributes) {
    if (attributes.empty()) {
        throw std::runtime_error("ldap::connection::search - cannot search for filter '" + filter +
                                 "' because no attributes specified");
    }
    for (const auto& a : attributes) {
        if (a != "sAMAccountName" && a != "userPrincipalName" && a != "primaryGroupId" && a != "memberOf") {
            throw std::runtime_error("searching for attribute " + a + " was not tested!");
        }
    }
}

search_outcome classify_search(int code) {
    switch (code) {
        case LDAP_SUCCESS:
            return search_outcome::entries;
        case LDAP_NO_SUCH_OBJECT:
            return search_outcome::empty;
        case LDAP_TIMEOUT:
        case LDAP_TIMELIMIT_EXCEEDED:
            return search_outcome::timeout;
        default:
            return search_outcome::failed;
    }
}

}  // namespace ldap1
