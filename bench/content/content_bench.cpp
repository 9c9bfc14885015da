// Detections per second over the sample set with the shipped contents.json, side by side with
// libmagic's magic_buffer (MIME type) over the same buffers.
#include <chrono>
#include <cstdio>

#include "bench/support/content_samples.hpp"
#include "libs.core/content/contents.hpp"

#ifdef OSTRANY_HAVE_MAGIC
#include <magic.h>
#endif

int main() {
    const auto samples = content_samples::all();
    const auto engine =
        contents::stream_factory(std::string(OSTRANY_SOURCE_DIR) + "/src.res/opt/ostrany/var/spool/files/contents.json");
    const int rounds = 20000;
    std::size_t sink = 0;
    auto t = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
        for (const auto& s : samples) sink += engine->detect(s.name, s.body).score;
    const double ours = rounds * samples.size() / std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    std::printf("detect over %zu samples: ours %.0f detections/s\n", samples.size(), ours);
#ifdef OSTRANY_HAVE_MAGIC
    magic_t m = magic_open(MAGIC_MIME_TYPE);
    if (m == nullptr || magic_load(m, nullptr) != 0) {
        std::printf("libmagic: cannot load its database; skipped\n");
        return 0;
    }
    const int magic_rounds = 500;
    t = std::chrono::steady_clock::now();
    for (int r = 0; r < magic_rounds; ++r)
        for (const auto& s : samples) sink += magic_buffer(m, s.body.data(), s.body.size()) != nullptr;
    const double theirs =
        magic_rounds * samples.size() / std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    magic_close(m);
    std::printf("libmagic magic_buffer: %.0f detections/s\nours/libmagic: %.1f (target at least 10)\n", theirs,
                ours / theirs);
#else
    std::printf("libmagic: not found at configure time; skipped\n");
#endif
    return sink == 42 ? 1 : 0;
}
