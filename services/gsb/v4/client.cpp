#include "services/gsb/v4/client.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "include.core/utility/log/log.hpp"
#include "platform/files/files.hpp"
#include "services/gsb/v4/api.hpp"
#include "services/gsb/v4/canonical.hpp"
#include "services/utility/http.hpp"

namespace gsb::v4 {
namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The client's own lines go to standard output.
void say(const std::string& text) { utility::log_line_to(STDOUT_FILENO, text); }

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t steady_ms() {
    return std::chrono::duration_cast<milliseconds>(steady::now().time_since_epoch()).count();
}

std::string seconds_text(milliseconds d) {
    return std::to_string(d.count() / 1000) + "." + std::to_string(d.count() % 1000 / 100) + " s";
}

std::string url_escape(std::string_view s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string key_of(const digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

// Full-hash answers, by full hash, in shards so parallel look-ups rarely meet on one lock.
class hash_cache {
public:
    static constexpr std::size_t shards = 16;
    static constexpr std::size_t per_shard = 100000 / shards;

    struct entry {
        std::int64_t negative_until = 0;  // steady ms
        std::vector<std::pair<list_descriptor, std::int64_t>> positive;  // list, until
    };

    // The lists the hash is known to be on, when the cache settles it for all of `hit_lists`.
    bool settle(const std::string& hash, const std::vector<list_descriptor>& hit_lists, std::int64_t now,
                std::vector<list_descriptor>& on) {
        auto& s = shard(hash);
        std::lock_guard lock(s.m);
        const auto it = s.map.find(hash);
        if (it == s.map.end()) return false;
        on.clear();
        for (const auto& [l, until] : it->second.positive)
            if (until > now) on.push_back(l);
        if (it->second.negative_until > now) return true;
        for (const auto& l : hit_lists)
            if (std::find(on.begin(), on.end(), l) == on.end()) return false;
        return true;
    }

    void add_positive(const std::string& hash, const list_descriptor& l, std::int64_t until) {
        auto& s = shard(hash);
        std::lock_guard lock(s.m);
        auto& e = slot(s, hash);
        for (auto& [pl, pu] : e.positive)
            if (pl == l) {
                pu = until;
                return;
            }
        e.positive.emplace_back(l, until);
    }

    void add_negative(const std::string& hash, std::int64_t until) {
        auto& s = shard(hash);
        std::lock_guard lock(s.m);
        slot(s, hash).negative_until = until;
    }

private:
    struct shard_t {
        std::mutex m;
        std::unordered_map<std::string, entry> map;
    };
    shard_t& shard(const std::string& hash) { return shards_[static_cast<unsigned char>(hash[0]) % shards]; }
    entry& slot(shard_t& s, const std::string& hash) {
        if (s.map.size() >= per_shard && !s.map.count(hash)) {
            const std::int64_t now = steady_ms();
            std::erase_if(s.map, [&](const auto& kv) {
                if (kv.second.negative_until > now) return false;
                for (const auto& p : kv.second.positive)
                    if (p.second > now) return false;
                return true;
            });
            if (s.map.size() >= per_shard) s.map.clear();  // bounded, whatever the answers
        }
        return s.map[hash];
    }
    shard_t shards_[shards];
};

}  // namespace

std::string default_service_url() {
    const char* v = std::getenv("MERVOSS_TESMARQ_LOOKOUTD_SBURL");
    std::string s = v ? v : "";
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return "https://safebrowsing.googleapis.com/v4";
    s = s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::vector<list_descriptor> default_lists() { return {{1, 6, 1}, {2, 6, 1}, {3, 6, 1}}; }

milliseconds retry_delay(int failures, double random) {
    const double base = 15.0 * 60 * 1000 * (1.0 + std::clamp(random, 0.0, 1.0));
    const double cap = 24.0 * 3600 * 1000;
    double d = base;
    for (int i = 1; i < failures && d < cap; ++i) d *= 2;
    return milliseconds(static_cast<std::int64_t>(std::min(d, cap)));
}

struct client::impl {
    settings s;
    client_info who;
    std::string base;

    std::atomic<std::shared_ptr<const database>> db;
    mutable std::mutex error_m;
    std::string last_error;  // of the last failed update, empty after a success

    // Counters in stripes of their own cache lines: parallel look-ups never write one shared line.
    struct alignas(64) stripe {
        std::atomic<std::int64_t> by_database{0}, by_cache{0}, by_api{0}, fail{0};
    };
    static constexpr std::size_t stripes_count = 16;
    stripe stripes[stripes_count];
    stripe& mine() {
        static std::atomic<std::size_t> next{0};
        thread_local const std::size_t index = next++ % stripes_count;
        return stripes[index];
    }
    std::int64_t sum(std::atomic<std::int64_t> stripe::*counter) const {
        std::int64_t n = 0;
        for (const auto& s : stripes) n += (s.*counter).load(std::memory_order_relaxed);
        return n;
    }

    // Each thread keeps the snapshot it last read and reloads it only when the generation moved on,
    // so look-ups take no lock and share no reference count with one another.
    const std::uint64_t id = [] {
        static std::atomic<std::uint64_t> ids{1};
        return ids++;
    }();
    std::atomic<std::uint64_t> generation{0};
    void publish(std::shared_ptr<const database> next) {
        db.store(std::move(next));
        generation.fetch_add(1, std::memory_order_release);
    }
    // Valid until this thread's next call.
    const database* snapshot() {
        struct held {
            std::uint64_t owner = 0, generation = 0;
            std::shared_ptr<const database> db;
        };
        thread_local held h;
        const auto g = generation.load(std::memory_order_acquire);
        if (h.owner != id || h.generation != g) {
            h.db = db.load();
            h.owner = id;
            h.generation = g;
        }
        return h.db.get();
    }
    hash_cache cache;

    std::mutex loop_m;
    std::condition_variable loop_cv;
    bool closing = false;
    bool closed = false;
    std::thread loop;
    steady::time_point next_update;
    int failures = 0;
    std::mt19937_64 rng{std::random_device{}()};

    std::string endpoint(const char* method) const { return base + "/" + method + "?key=" + url_escape(s.api_key); }

    // POSTs the body; the error text names the method and never the URL (it holds the key).
    utility::error post(const char* method, const std::string& body, milliseconds total, std::size_t cap,
                        std::string& answer) {
        utility::http::request r;
        r.method = "POST";
        r.url = endpoint(method);
        r.headers = {"Content-Type: application/json"};
        r.body = body;
        r.limits.connect = std::min<milliseconds>(milliseconds(10000), total);
        r.limits.total = total;
        r.limits.max_redirects = 0;
        r.answer_cap = cap;
        utility::http::handle h;
        utility::http::response resp;
        if (auto e = h.perform(r, resp)) {
            std::string reason = e.text();
            const std::string prefix = "POST " + utility::http::mask_url(r.url) + ": ";
            if (reason.rfind(prefix, 0) == 0) reason = reason.substr(prefix.size());
            return utility::error(std::string(method) + ": " + reason);
        }
        if (resp.status != 200)
            return utility::error(std::string(method) + ": the service answered " + std::to_string(resp.status));
        answer = std::move(resp.body);
        return {};
    }

    static bool usable(const database* d) {
        return d && unix_now() - d->updated <= std::chrono::duration_cast<std::chrono::seconds>(database_usable_for).count();
    }

    std::string database_error(const database* d) const {
        if (usable(d)) return {};
        std::string last;
        {
            std::lock_guard lock(error_m);
            last = last_error;
        }
        const std::string tail = last.empty() ? "" : " (last update error: " + last + ")";
        if (!d) return "safe browsing database is not ready: no update has succeeded yet" + tail;
        return "safe browsing database is stale: no update has succeeded for " +
               std::to_string((unix_now() - d->updated) / 3600) + " hours" + tail;
    }

    void load_file() {
        if (s.database_path.empty()) return;
        std::string bytes;
        if (auto e = utility::read_whole_file(s.database_path, bytes)) {
            say("Safe Browsing database file is not usable (" + e.text() + "), fetching the lists");
            return;
        }
        database d;
        std::string why;
        if (!decode_database(bytes, d, why)) {
            say("Safe Browsing database file is not usable (" + why + "), fetching the lists");
            return;
        }
        const std::int64_t now = unix_now();
        if (d.updated > now + 300 || now - d.updated >= std::chrono::duration_cast<std::chrono::seconds>(database_usable_for).count()) {
            say("Safe Browsing database file is too old, fetching the lists");
            return;
        }
        auto kept = std::make_shared<database>();
        kept->updated = d.updated;
        for (const auto& want : s.lists) {
            auto it = std::find_if(d.lists.begin(), d.lists.end(), [&](const list_data& l) { return l.list == want; });
            if (it == d.lists.end()) {
                say("Safe Browsing database file lacks a subscribed list, fetching the lists");
                return;
            }
            kept->lists.push_back(std::move(*it));
        }
        std::size_t count = 0;
        for (const auto& l : kept->lists) count += l.prefixes.size();
        say("Safe Browsing database loaded from file: " + std::to_string(kept->lists.size()) + " lists, " +
            std::to_string(count) + " prefixes");
        const auto due = milliseconds((d.updated - now) * 1000) + s.update_period;
        next_update = steady::now() + std::max(milliseconds(0), due);
        publish(std::move(kept));
    }

    // One update cycle: a fetch for every list, then a whole fetch of each list that did not come out
    // with the server's checksum. Gives the server's minimum wait when it named one.
    utility::error update(std::optional<milliseconds>& minimum_wait) {
        const auto current = db.load();
        std::vector<list_data> next;
        for (const auto& want : s.lists) {
            list_data l;
            l.list = want;
            if (current)
                for (const auto& c : current->lists)
                    if (c.list == want) l = c;
            next.push_back(std::move(l));
        }
        std::vector<std::size_t> all(next.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        std::vector<std::size_t> refetch;
        if (auto e = fetch_round(next, all, false, minimum_wait, refetch)) return e;
        if (!refetch.empty()) {
            std::vector<std::size_t> again;
            if (auto e = fetch_round(next, refetch, true, minimum_wait, again)) return e;
            if (!again.empty()) return utility::error("a whole list did not match its checksum");
        }
        auto fresh = std::make_shared<database>();
        fresh->lists = std::move(next);
        fresh->updated = unix_now();
        std::size_t count = 0;
        for (const auto& l : fresh->lists) count += l.prefixes.size();
        if (!s.database_path.empty()) {
            if (auto e = utility::write_file_atomic(s.database_path, encode_database(*fresh)))
                say("Safe Browsing database file cannot be written: " + e.text());
        }
        publish(std::move(fresh));
        say("Safe Browsing database updated: " + std::to_string(s.lists.size()) + " lists, " + std::to_string(count) +
            " prefixes");
        return {};
    }

    utility::error fetch_round(std::vector<list_data>& lists, const std::vector<std::size_t>& which, bool whole,
                               std::optional<milliseconds>& minimum_wait, std::vector<std::size_t>& refetch) {
        std::vector<list_request> req;
        for (const auto i : which) req.push_back({lists[i].list, whole ? std::string() : lists[i].state});
        std::string answer;
        if (auto e = post("threatListUpdates:fetch", fetch_request(who, req, s.compressions), s.request_timeout,
                          std::size_t(256) << 20, answer))
            return e;
        fetch_response r;
        std::string why;
        if (!parse_fetch_response(answer, r, why)) return utility::error("threatListUpdates:fetch: " + why);
        if (r.minimum_wait) minimum_wait = r.minimum_wait;
        for (const auto i : which) {
            auto it = std::find_if(r.lists.begin(), r.lists.end(),
                                   [&](const fetched_list& f) { return f.update.list == lists[i].list; });
            if (it == r.lists.end()) {
                if (whole) refetch.push_back(i);  // asked for the whole list and got nothing
                continue;
            }
            const prefix_set empty;
            prefix_set out;
            std::string fault = it->fault;
            if (fault.empty() && whole && !it->update.full) fault = "a partial answer to a whole-list request";
            if (fault.empty() && apply_update(whole || it->update.full ? empty : lists[i].prefixes, it->update, out, fault)) {
                lists[i].prefixes = std::move(out);
                lists[i].state = it->update.new_state;
                continue;
            }
            say("Safe Browsing list " + threat_type_name(lists[i].list.threat_type) + "/" +
                platform_type_name(lists[i].list.platform_type) + "/" +
                threat_entry_type_name(lists[i].list.threat_entry_type) + " update cannot be applied (" + fault +
                "), fetching it whole");
            refetch.push_back(i);
        }
        return {};
    }

    void run() {
        std::unique_lock lock(loop_m);
        while (true) {
            loop_cv.wait_until(lock, next_update, [&] { return closing; });
            if (closing) return;
            if (steady::now() < next_update) continue;
            lock.unlock();
            std::optional<milliseconds> minimum_wait;
            const auto e = update(minimum_wait);
            lock.lock();
            milliseconds wait;
            if (!e) {
                failures = 0;
                {
                    std::lock_guard el(error_m);
                    last_error.clear();
                }
                wait = std::max(s.update_period, minimum_wait.value_or(milliseconds(0)));
                say("Safe Browsing next update in " + seconds_text(wait));
            } else {
                ++failures;
                {
                    std::lock_guard el(error_m);
                    last_error = e.text();
                }
                wait = std::max(retry_delay(failures, std::uniform_real_distribution<double>(0, 1)(rng)),
                                minimum_wait.value_or(milliseconds(0)));
                say("Safe Browsing database update failed: " + e.text() + "; next try in " + seconds_text(wait));
            }
            next_update = steady::now() + wait;
        }
    }

    // One URL: its matches, or an error.
    utility::error lookup_one(const std::string& url, steady::time_point deadline, std::vector<match>& out) {
        out.clear();
        canonical_url c;
        std::string why;
        if (!canonicalize(url, c, why)) return utility::error(why);
        const database* d = snapshot();
        if (const auto e = database_error(d); !e.empty()) return utility::error(e);

        struct hit {
            std::size_t expression;
            std::string hash;
            std::vector<list_descriptor> lists;
            std::vector<std::string> prefixes;
        };
        const auto exprs = expressions(c);
        std::vector<hit> hits;
        for (std::size_t i = 0; i < exprs.size(); ++i) {
            const digest h = sha256(exprs[i]);
            hit x{i, {}, {}, {}};
            for (const auto& l : d->lists) {
                const auto p = l.prefixes.find(h);
                if (p.empty()) continue;
                x.lists.push_back(l.list);
                x.prefixes.emplace_back(p);
            }
            if (!x.lists.empty()) {
                x.hash = key_of(h);
                hits.push_back(std::move(x));
            }
        }
        if (hits.empty()) {
            ++mine().by_database;
            return {};
        }

        const std::int64_t now = steady_ms();
        auto add = [&](std::size_t expression, const list_descriptor& l) {
            for (const auto& m : out)
                if (m.pattern == exprs[expression] && m.list == l) return;
            out.push_back({exprs[expression], l});
        };
        auto subscribed = [&](const list_descriptor& l) {
            return std::find(s.lists.begin(), s.lists.end(), l) != s.lists.end();
        };
        std::vector<const hit*> open;
        std::vector<list_descriptor> on;
        for (const auto& x : hits) {
            if (cache.settle(x.hash, x.lists, now, on)) {
                for (const auto& l : on)
                    if (subscribed(l)) add(x.expression, l);
            } else {
                open.push_back(&x);
            }
        }
        if (open.empty()) {
            ++mine().by_cache;
            return {};
        }

        const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady::now());
        if (left <= milliseconds(0)) return utility::error("the look-up passed its deadline");
        std::vector<std::string> prefixes, states;
        for (const auto* x : open)
            for (const auto& p : x->prefixes)
                if (std::find(prefixes.begin(), prefixes.end(), p) == prefixes.end()) prefixes.push_back(p);
        for (const auto& l : d->lists) states.push_back(l.state);
        ++mine().by_api;
        std::string answer;
        if (auto e = post("fullHashes:find", find_request(who, states, s.lists, prefixes), std::min(left, s.request_timeout),
                          std::size_t(1) << 20, answer))
            return e;
        find_response r;
        if (!parse_find_response(answer, r, why)) return utility::error("fullHashes:find: " + why);
        const std::int64_t then = steady_ms();
        for (const auto& m : r.matches)
            if (m.cache_duration.count() > 0) cache.add_positive(m.hash, m.list, then + m.cache_duration.count());
        for (const auto* x : open) {
            if (r.negative_cache.count() > 0) cache.add_negative(x->hash, then + r.negative_cache.count());
            for (const auto& m : r.matches)
                if (m.hash == x->hash && subscribed(m.list)) add(x->expression, m.list);
        }
        return {};
    }
};

client::client(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

client::~client() { close(); }

utility::error client::create(settings s, std::unique_ptr<client>& out) {
    if (s.api_key.empty()) return utility::error("no API key for the Safe Browsing client");
    if (s.lists.empty()) s.lists = default_lists();
    if (s.service_url.empty()) s.service_url = default_service_url();
    if (s.update_period <= milliseconds(0)) s.update_period = std::chrono::minutes(30);
    if (s.request_timeout <= milliseconds(0)) s.request_timeout = std::chrono::seconds(60);
    utility::http::global_init();
    auto p = std::make_unique<impl>();
    p->base = s.service_url;
    while (!p->base.empty() && p->base.back() == '/') p->base.pop_back();
    p->who = {s.client_id, s.client_version};
    p->s = std::move(s);
    if (!p->s.database_path.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(p->s.database_path).parent_path(), ec);
        if (ec) return utility::error("cannot create the folder of " + p->s.database_path + ": " + ec.message());
    }
    p->next_update = steady::now();
    p->load_file();
    std::unique_ptr<client> made(new client(std::move(p)));
    // Started last, once its owner is whole: no failure above can leave the thread running without one.
    impl* raw = made->impl_.get();
    raw->loop = std::thread([raw] { raw->run(); });
    out = std::move(made);
    return {};
}

void client::close() {
    {
        std::lock_guard lock(impl_->loop_m);
        if (impl_->closed) return;
        impl_->closed = true;
        impl_->closing = true;
    }
    impl_->loop_cv.notify_all();
    if (impl_->loop.joinable()) impl_->loop.join();
}

utility::error client::lookup(const std::vector<std::string>& urls, steady::time_point deadline,
                              std::vector<std::vector<match>>& out) {
    out.assign(urls.size(), {});
    for (std::size_t i = 0; i < urls.size(); ++i) {
        if (auto e = impl_->lookup_one(urls[i], deadline, out[i])) {
            ++impl_->mine().fail;
            out.clear();
            return e;
        }
    }
    return {};
}

status client::get_status() const {
    status st;
    st.queries_by_database = impl_->sum(&impl::stripe::by_database);
    st.queries_by_cache = impl_->sum(&impl::stripe::by_cache);
    st.queries_by_api = impl_->sum(&impl::stripe::by_api);
    st.queries_fail = impl_->sum(&impl::stripe::fail);
    const auto d = impl_->db.load();
    st.error = impl_->database_error(d.get());
    if (d) {
        const auto since = std::chrono::system_clock::now() - std::chrono::system_clock::time_point(std::chrono::seconds(d->updated));
        const auto lag = std::chrono::duration_cast<std::chrono::nanoseconds>(since - std::chrono::minutes(30)).count();
        st.database_update_lag = std::max<std::int64_t>(0, lag);
    }
    return st;
}

}  // namespace gsb::v4
