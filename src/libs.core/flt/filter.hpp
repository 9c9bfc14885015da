#pragma once
// The interface every filter implements, the verdict every check returns and the per-scan input.
//
// Concrete filters derive from one of the templates below with themselves as the argument:
//   - request_filter<T>   T::do_check_request   (timed, skipped without engines, request or activity)
//   - endpoints_filter<T> T::do_check_endpoints (the same, with the origin's addresses)
//   - response_filter<T>  T::do_wants_body and T::do_check_response (also skipped for a non-2xx status)
//   - base_filter<T>      the defaults only; a filter that overrides the virtual operations itself
//                         (protocol, application, advanced rules) times its checks with `timed`.
// A concrete filter that keeps its do_* checks private befriends the template it derives from.
// Exceptions of a check pass through the wrappers: the scanners catch them per filter.
#include <bitset>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "include.core/flt/filter_types.hpp"
#include "include.core/records/request.hpp"

namespace flt {

class engines;

enum class action : std::int32_t {
    none = 0,    // nothing found
    block = 1,   // the filter asks to block
    modify = 2,  // the filter changed the request or response it was given (added headers, ...)
};

struct verdict {
    flt::action action = flt::action::none;
    std::uint32_t filter = 0;  // code of the deciding filter; 0 in the empty verdict (23 is br::verdict's)
    std::string param1;        // what matched, in the filter's words
    std::string param2;        // detail
    std::uint32_t elapsed_ms = 0;
    std::string debug;         // why a fail-open filter let the transaction pass (a service failure)

    // Verdicts move from filter to holder to session; the source is left with empty texts.
    static verdict take(verdict& source);
    verdict& assign(verdict& source);

    friend bool operator==(const verdict&, const verdict&) = default;
};

// Action none, filter 0, empty texts, 0 ms.
inline verdict empty_verdict() { return {}; }

// A block by the filter of `code` with its two texts.
inline verdict block_verdict(std::uint32_t code, std::string param1, std::string param2) {
    verdict v;
    v.action = action::block;
    v.filter = code;
    v.param1 = std::move(param1);
    v.param2 = std::move(param2);
    return v;
}

// Every filter code's bit, 1..22 (bit 0 and 23 belong to no filter but are set too).
inline constexpr unsigned long all_filters = 0x7FFFFF;

struct scan_context {
    std::int64_t categories = 0;            // the request's category mask
    std::string app;                        // the request's application identifier, empty when none
    std::bitset<23> enabled{all_filters};   // by filter code: which filters may act in this scan
    std::string user_ip;
    std::string user_name;                  // the authenticated user, empty without one
    std::string origin_ip;

    bool allows(std::uint32_t code) const { return code < enabled.size() && enabled.test(code); }
};

// A status in 200..299, the code read as unsigned; false for a null response.
bool is_success_status(const br::response& response);
bool is_success_status(const std::shared_ptr<br::response>& response);

// Whole milliseconds of a steady-clock span, truncated toward zero.
std::uint32_t elapsed_ms(std::chrono::nanoseconds span);

class filter {
public:
    virtual ~filter() = default;
    virtual verdict check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                  const std::shared_ptr<br::request>& request) const = 0;
    // `addresses`: the origin's resolved addresses as texts, in resolver order.
    virtual verdict check_endpoints(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                    const std::shared_ptr<br::request>& request,
                                    const std::vector<std::string>& addresses) const = 0;
    // Whether the filter wants to see the response body; how much is the holder's business.
    virtual bool wants_body(const std::shared_ptr<br::response>& response) const = 0;
    virtual verdict check_response(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                   const std::shared_ptr<br::request>& request,
                                   const std::shared_ptr<br::response>& response) const = 0;
    // Whether a check of this input would do the slow part of the filter's work (call its service, read
    // the body); a cheap test that calls nothing out. Asked only of the filters whose chain step may run
    // on a worker pool; `response` is null in the request phases.
    virtual bool would_pause(const std::shared_ptr<flt::engines>&, const scan_context&,
                             const std::shared_ptr<br::request>&, const std::shared_ptr<br::response>&) const {
        return true;
    }
    // The verdict of a check that never ran because its pool had no room or timed out: the filter's own
    // failure rule. Passing with the reason noted is the fail-open rule; a fail-safe filter blocks.
    virtual verdict unavailable(std::string reason) const {
        verdict v;
        v.debug = std::move(reason);
        return v;
    }
};

template <typename T>
class base_filter : public filter {
public:
    verdict check_request(const std::shared_ptr<flt::engines>& engines, const scan_context&,
                          const std::shared_ptr<br::request>& request) const override {
        if (!engines || !request || !active_) return empty_verdict();
        return timed([] { return empty_verdict(); });
    }

    verdict check_endpoints(const std::shared_ptr<flt::engines>& engines, const scan_context&,
                            const std::shared_ptr<br::request>& request, const std::vector<std::string>&) const override {
        if (!engines || !request || !active_) return empty_verdict();
        return timed([] { return empty_verdict(); });
    }

    bool wants_body(const std::shared_ptr<br::response>&) const override { return false; }

    verdict check_response(const std::shared_ptr<flt::engines>& engines, const scan_context&,
                           const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>& response) const override {
        if (!engines || !request || !response || !active_ || !is_success_status(*response)) return empty_verdict();
        return timed([] { return empty_verdict(); });
    }

    bool would_pause(const std::shared_ptr<flt::engines>& engines, const scan_context&,
                     const std::shared_ptr<br::request>& request,
                     const std::shared_ptr<br::response>& response) const override {
        return engines && request && active_ && (!response || is_success_status(*response));
    }

    // True when the filter's rule asks for any check at all; an inactive filter does nothing.
    bool active() const noexcept { return active_; }

protected:
    explicit base_filter(bool active) : active_(active) {}

    // Runs a check and stamps its verdict with the time it took, replacing what the check put there.
    template <typename Check>
    static verdict timed(Check&& check) {
        const auto before = std::chrono::steady_clock::now();
        verdict v = check();
        v.elapsed_ms = elapsed_ms(std::chrono::steady_clock::now() - before);
        return v;
    }

    const T& self() const { return static_cast<const T&>(*this); }

private:
    const bool active_;
};

template <typename T>
class request_filter : public base_filter<T> {
public:
    verdict check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                          const std::shared_ptr<br::request>& request) const override {
        if (!engines || !request || !this->active()) return empty_verdict();
        return this->timed([&] { return this->self().do_check_request(engines, context, request); });
    }

protected:
    using base_filter<T>::base_filter;
};

template <typename T>
class endpoints_filter : public base_filter<T> {
public:
    verdict check_endpoints(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                            const std::shared_ptr<br::request>& request,
                            const std::vector<std::string>& addresses) const override {
        if (!engines || !request || !this->active()) return empty_verdict();
        return this->timed([&] { return this->self().do_check_endpoints(engines, context, request, addresses); });
    }

protected:
    using base_filter<T>::base_filter;
};

template <typename T>
class response_filter : public base_filter<T> {
public:
    bool wants_body(const std::shared_ptr<br::response>& response) const override {
        if (!response || !this->active() || !is_success_status(*response)) return false;
        return this->self().do_wants_body(response);
    }

    verdict check_response(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                           const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>& response) const override {
        if (!engines || !request || !response || !this->active() || !is_success_status(*response))
            return empty_verdict();
        return this->timed([&] { return this->self().do_check_response(engines, context, request, response); });
    }

protected:
    using base_filter<T>::base_filter;
};

}  // namespace flt
