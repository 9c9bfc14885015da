#pragma once
// The URL adapter: appends a listed site's restricted-mode parameters (safe search) to request URLs.
//
// Host patterns match on label boundaries of the host name ("google." matches www.google.com, not
// notgoogle.com), and parameters the URL already carries are not appended again.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

namespace adult::adapter {

struct element {
    std::string name;
    std::set<std::string> host;
    std::set<std::string> query;
    std::string append;
};

struct adaptation {
    std::string element_name;
    std::string engine_name;
};

class iengine {
public:
    virtual ~iengine() = default;
    virtual adaptation adapt(const std::string& host, std::string& url) const = 0;
};

class iloader {
public:
    virtual ~iloader() = default;
    virtual void take_elements(std::vector<element>& out) = 0;
};

class loader : public iloader {
public:
    explicit loader(const std::set<std::string>& files);
    void take_elements(std::vector<element>& out) override;

private:
    std::vector<element> elements_;
};

class engine final : public iengine {
public:
    engine(std::string name, std::vector<element> elements);
    adaptation adapt(const std::string& host, std::string& url) const override;

private:
    std::string name_;
    std::vector<element> elements_;
};

std::string read_file(const std::string& path);
// False when the element lacks host patterns, query patterns or an append text.
bool load_element(const boost::json::value& value, element& out);
std::string make_absolute(const std::string& host, const std::string& url);
// True when a host pattern occurs in the host on label boundaries and a query pattern in the target.
bool match_element(const element& e, const std::string& host, const std::string& target);

std::shared_ptr<iloader> loader_factory(const std::set<std::string>& files);
std::shared_ptr<iengine> engine_factory(const std::string& name, const std::vector<element>& elements);

}  // namespace adult::adapter
