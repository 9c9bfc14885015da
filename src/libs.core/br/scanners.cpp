#include "libs.core/br/scanners.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "libs.core/flt/body_format.hpp"

namespace br {

namespace {

// Every slot holds its filter: a holder is built from all of them.
template <typename Members>
void require_all(const Members& f, filter_ptr Members::*filter_descriptor::*member, const char* holder) {
    for (const auto& d : filter_list())
        if (const auto m = d.*member; m && !(f.*m))
            throw std::invalid_argument(std::string(holder) + " - a filter slot is empty");
}

// The holder's members by descriptor, and back.
template <typename Members>
filter_set set_of(const Members& f, filter_ptr Members::*filter_descriptor::*member) {
    const auto list = filter_list();
    filter_set set(list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
        if (const auto m = list[i].*member) set[i] = f.*m;
    return set;
}

std::shared_ptr<const chain_steps> steps_of(step_phase phase, const filter_set& set) {
    return std::make_shared<const chain_steps>(make_chain_steps(phase, set));
}

}  // namespace

bool is_html_response(const std::shared_ptr<br::response>& response) {
    return flt::read_body_format(response).media_type.find("text/html") != std::string::npos;
}

cscanner::cscanner(filters f) : f_(std::move(f)) {
    require_all(f_, &filter_descriptor::request_member, "br::cscanner");
    const auto set = set_of(f_, &filter_descriptor::request_member);
    request_steps_ = steps_of(step_phase::request, set);
    endpoints_steps_ = steps_of(step_phase::endpoints, set);
}

chain_run cscanner::begin_request(std::shared_ptr<flt::engines> engines, flt::scan_context context,
                                  std::shared_ptr<br::request> request, const br::timings& timings) const {
    return chain_run(step_phase::request, request_steps_, std::move(engines), std::move(context), std::move(request),
                     {}, {}, false, timings);
}

chain_run cscanner::begin_endpoints(std::shared_ptr<flt::engines> engines, flt::scan_context context,
                                    std::shared_ptr<br::request> request, std::vector<std::string> addresses,
                                    const br::timings& timings) const {
    return chain_run(step_phase::endpoints, endpoints_steps_, std::move(engines), std::move(context),
                     std::move(request), {}, std::move(addresses), false, timings);
}

flt::verdict cscanner::scan_request(const std::shared_ptr<flt::engines>& engines, const flt::scan_context& context,
                                    const std::shared_ptr<br::request>& request, br::timings& timings) const {
    return run_in_place(begin_request(engines, context, request, timings), timings);
}

flt::verdict cscanner::scan_endpoints(const std::shared_ptr<flt::engines>& engines, const flt::scan_context& context,
                                      const std::shared_ptr<br::request>& request,
                                      const std::vector<std::string>& addresses, br::timings& timings) const {
    return run_in_place(begin_endpoints(engines, context, request, addresses, timings), timings);
}

oscanner::oscanner(filters f, sizes s, bool reads_bodies) : f_(std::move(f)), s_(s), reads_bodies_(reads_bodies) {
    require_all(f_, &filter_descriptor::response_member, "br::oscanner");
    for (const auto& d : filter_list())
        if (d.body_size) s_.*d.body_size = std::min(s_.*d.body_size, max_buffered_body);
    steps_ = steps_of(step_phase::response, set_of(f_, &filter_descriptor::response_member));
}

chain_run oscanner::begin_response(std::shared_ptr<flt::engines> engines, flt::scan_context context,
                                   std::shared_ptr<br::request> request, std::shared_ptr<br::response> response,
                                   bool complete, const br::timings& timings) const {
    return chain_run(step_phase::response, steps_, std::move(engines), std::move(context), std::move(request),
                     std::move(response), {}, complete, timings);
}

flt::verdict oscanner::scan_response(const std::shared_ptr<flt::engines>& engines, const flt::scan_context& context,
                                     const std::shared_ptr<br::request>& request,
                                     const std::shared_ptr<br::response>& response, bool complete,
                                     br::timings& timings) const {
    return run_in_place(begin_response(engines, context, request, response, complete, timings), timings);
}

std::uint64_t oscanner::wanted_body_size(const std::shared_ptr<br::request>&,
                                         const std::shared_ptr<br::response>& response) const {
    std::uint64_t wanted = 0;
    for (const auto& d : filter_list())
        if (d.body_size && d.response_member && (f_.*d.response_member)->wants_body(response))
            wanted = std::max(wanted, s_.*d.body_size);
    return wanted;
}

}  // namespace br
