#include "libs.core/flt/av_filter.hpp"

#include <algorithm>
#include <vector>

#include "libs.core/av/client/client.hpp"
#include "libs.core/flt/body_format.hpp"
#include "libs.core/flt/engines.hpp"

namespace flt::av {

namespace {

// What the policy loader makes of a maxsize of 0.
constexpr std::uint64_t default_maxsize = 1048576;

// Calls to the service for one answer at most: the runs past the last are sent together in it, so a
// many-part answer costs a bounded number of calls and still has every byte scanned.
constexpr std::size_t max_scans_per_answer = 8;

bool begins_with_any(std::string_view text, const std::set<std::string>& prefixes) {
    for (const auto& p : prefixes)
        if (text.starts_with(p)) return true;
    return false;
}

// One part of a multipart/byteranges answer.
struct part {
    std::string_view data;
    std::string type;     // the part's own media type, empty without one
    byte_range range;
    bool ranged = false;  // its Content-Range reads and matches its length
};

std::string_view line_at(std::string_view text, std::size_t& at) {
    const auto lf = text.find('\n', at);
    const auto end = lf == std::string_view::npos ? text.size() : lf;
    auto line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = lf == std::string_view::npos ? text.size() : lf + 1;
    return line;
}

// The parts between the delimiters of `boundary` (RFC 2046), a missing close delimiter ending the last
// at the end of the body. Empty when the body holds no delimiter.
std::vector<part> read_byteranges(std::string_view body, const std::string& boundary) {
    std::vector<part> parts;
    const std::string delimiter = "--" + boundary;
    std::size_t at = 0;
    if (!body.starts_with(delimiter)) {
        const auto found = body.find("\n" + delimiter);
        if (found == std::string_view::npos) return parts;
        at = found + 1;
    }
    for (;;) {
        at += delimiter.size();
        if (body.substr(at).starts_with("--")) break;  // the close delimiter
        line_at(body, at);                              // transport padding
        part p;
        http::headers fields;
        for (;;) {
            if (at >= body.size()) break;
            const auto line = line_at(body, at);
            if (line.empty()) break;
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            fields.add(http::detail::trim(line.substr(0, colon)), http::detail::trim(line.substr(colon + 1)));
        }
        std::string charset;
        if (!extract_media_type(fields, p.type, charset)) p.type.clear();
        const auto next = body.find("\n" + delimiter, at);
        auto end = next == std::string_view::npos ? body.size() : next;
        if (next != std::string_view::npos && end > at && body[end - 1] == '\r') --end;
        p.data = body.substr(at, end - at);
        if (const auto* range = fields.find("Content-Range"); range && read_content_range(*range, p.range))
            p.ranged = !p.data.empty() && p.range.last - p.range.first + 1 == p.data.size();
        parts.push_back(std::move(p));
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    return parts;
}

// The buffers one answer is scanned in, and whether together they are the whole file from its first
// byte. Parts whose ranges meet or overlap are joined in the file's order (the earlier start keeping
// the bytes both hold), so a signature across a join is seen; where parts overlap, the run up to the
// later part joined with all of it is scanned as well, since a reader may have kept its bytes instead.
struct pieces {
    std::vector<std::string> buffers;
    bool whole = false;
};

pieces join_parts(std::vector<part> parts) {
    pieces out;
    std::vector<const part*> ranged;
    bool placed_all = true;
    for (const auto& p : parts) {
        if (p.ranged) {
            ranged.push_back(&p);
        } else {
            out.buffers.emplace_back(p.data);
            placed_all = false;
        }
    }
    std::stable_sort(ranged.begin(), ranged.end(),
                     [](const part* a, const part* b) { return a->range.first < b->range.first; });
    std::size_t runs = 0;
    bool overlapped = false;
    std::size_t budget = 0, copied = 0;
    for (const auto& p : parts) budget += p.data.size();
    std::uint64_t run_first = 0, run_last = 0;
    std::string run;
    auto close_run = [&] {
        if (run.empty()) return;
        out.buffers.push_back(std::move(run));
        run.clear();
        ++runs;
    };
    for (const auto* p : ranged) {
        if (!run.empty() && p->range.first <= run_last + 1) {
            if (p->range.first <= run_last) {
                // The other reading of the overlap: this part's bytes win. Many overlaps would copy the
                // run over and over: past the answer's own size the part is scanned alone.
                overlapped = true;
                const auto before = static_cast<std::size_t>(p->range.first - run_first);
                if (copied + before + p->data.size() <= budget) {
                    std::string theirs = run.substr(0, before);
                    theirs.append(p->data);
                    copied += theirs.size();
                    out.buffers.push_back(std::move(theirs));
                } else {
                    out.buffers.emplace_back(p->data);
                }
            }
            if (p->range.last > run_last) {
                run.append(p->data.substr(run_last + 1 - p->range.first));
                run_last = p->range.last;
            }
            continue;
        }
        close_run();
        run.assign(p->data);
        run_first = p->range.first;
        run_last = p->range.last;
    }
    const std::uint64_t whole_last = run_last;
    close_run();
    if (placed_all && runs == 1 && !overlapped && run_first == 0) {
        // Every part must name the same file length, the run ending at its last byte.
        const auto& r = ranged.front()->range;
        out.whole = r.length_known && whole_last + 1 == r.length &&
                    std::all_of(ranged.begin(), ranged.end(), [&](const part* p) {
                        return p->range.length_known && p->range.length == r.length;
                    });
    }
    return out;
}

}  // namespace

filter0::filter0(const rule& r) : response_filter<filter0>(r.mode != 0), rule_(r) {}

bool filter0::should_scan(std::string_view media_type) const {
    switch (rule_.mode) {
        case 1: return begins_with_any(media_type, rule_.targets) && !begins_with_any(media_type, rule_.exclusions);
        case 2: return !begins_with_any(media_type, rule_.exclusions);
        default: return false;
    }
}

bool filter0::is_byteranges(std::string_view media_type) const {
    return (rule_.mode == 1 || rule_.mode == 2) && media_type == "multipart/byteranges";
}

bool filter0::do_wants_body(const std::shared_ptr<br::response>& response) const {
    // The parts of a byteranges answer carry their own types, which only the body tells.
    return may_want_body(read_body_format(response),
                         [this](std::string_view type) { return is_byteranges(type) || should_scan(type); });
}

bool filter0::would_pause(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                          const std::shared_ptr<br::request>& request,
                          const std::shared_ptr<br::response>& response) const {
    if (!engines || !request || !response || !active() || !is_success_status(*response)) return false;
    if (!context.allows(filter_av) || !engines->av) return false;
    if (!response->body || response->body->empty()) return false;
    const auto type = read_body_format(response).media_type;
    return is_byteranges(type) || should_scan(type);
}

verdict filter0::unavailable(std::string reason) const {
    if (rule_.fail_safe) return block_verdict(filter_av, "antivirus_failsafe", std::move(reason));
    verdict v;
    v.debug = std::move(reason);
    return v;
}

verdict filter0::do_check_response(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                   const std::shared_ptr<br::request>&, const std::shared_ptr<br::response>& response) const {
    if (!context.allows(filter_av)) return empty_verdict();
    const auto format = read_body_format(response);
    const bool byteranges = is_byteranges(format.media_type);
    if (!byteranges && !should_scan(format.media_type)) return empty_verdict();
    const auto& client = engines->av;
    if (!client) return empty_verdict();
    const auto& body = response->body;
    if (!body || body->empty()) return empty_verdict();
    // A scan without a clean answer: blocked with fail_safe, else passed with its reason noted.
    auto unclean = [this](std::string reason) {
        verdict v;
        if (rule_.fail_safe) {
            v = block_verdict(filter_av, "antivirus_failsafe", std::move(reason));
        } else {
            v.debug = std::move(reason);
        }
        return v;
    };
    if (!format.codings.scannable()) return unclean("unscannable content coding " + format.codings.unscannable);
    if (response->body_cut) return unclean("larger than the scan limit");
    // The service sees what the browser will: the body with its codings undone. A damaged stream is
    // scanned as far as it decodes, which is as far as a browser gets too.
    const std::uint64_t limit = rule_.maxsize ? rule_.maxsize : default_maxsize;
    const auto decoded = htm::decode_body(limit, body, format.codings, htm::decode_mode::partial);
    if (!decoded.bytes || decoded.bytes->empty()) return empty_verdict();
    if (decoded.report.cut || decoded.bytes->size() > limit) return unclean("larger than the scan limit");

    // Every answer is scanned, whatever its status and Content-Range say: a browser keeps the body of a
    // 200 whatever its Content-Range, and a piece can hold a whole signature. Only a clean piece is
    // doubtful, since pieces of a file cannot be judged one by one.
    pieces scan;
    std::string boundary;
    std::vector<part> parts;
    if (byteranges && extract_boundary(response->headers, boundary)) parts = read_byteranges(*decoded.bytes, boundary);
    if (byteranges && !parts.empty()) {
        // The parts are pieces of one file: each is judged by its own type, the answer's without one.
        std::erase_if(parts, [&](const part& p) { return !should_scan(p.type.empty() ? format.media_type : p.type); });
        if (parts.empty()) return empty_verdict();
        scan = join_parts(std::move(parts));
    } else {
        // A byteranges answer whose parts cannot be told apart is scanned as it stands.
        scan.buffers.emplace_back(*decoded.bytes);
        scan.whole = !byteranges && (!partial_answer(*response) || whole_from_first_byte(*response));
    }
    if (scan.buffers.size() > max_scans_per_answer) {
        auto& last = scan.buffers[max_scans_per_answer - 1];
        for (std::size_t i = max_scans_per_answer; i < scan.buffers.size(); ++i) last += scan.buffers[i];
        scan.buffers.resize(max_scans_per_answer);
    }
    const std::string& who = context.user_name.empty() ? context.user_ip : context.user_name;
    std::string note;
    for (const auto& buffer : scan.buffers) {
        if (buffer.empty()) continue;
        auto result = client->scan_buf(buffer.data(), buffer.size(), who);
        if (!result.safe) return block_verdict(filter_av, "antivirus_block", std::move(result.reason));
        if (note.empty()) note = std::move(result.reason);
    }
    if (!note.empty()) return unclean(std::move(note));
    if (!scan.whole) return unclean("partial content");
    return empty_verdict();
}

std::shared_ptr<filter0> factory(const rule& r) { return std::make_shared<filter0>(r); }

}  // namespace flt::av
