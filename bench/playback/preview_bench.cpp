// Preview player figures, each beside a reference measured in the same run:
// - a position poll (the View screen's 250 ms poll: the player's lock plus "time-pos") beside
//   an uncontended lock and unlock of a plain mutex;
// - a position poll while another thread seeks in a loop (commands contending for the lock);
// - one software-rendered 1280x800 picture (what the picture widget's thread does per frame)
//   beside a memcpy of the same number of bytes.
// Usage: preview_bench [iterations]   (default 2000)
#include <mpv/client.h>
#include <mpv/render.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "playback/preview_player.h"
#include "../../tests/playback/preview_clips.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Figures {
    double p50, p99, max;
};

Figures figures(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
    return {at(0.50), at(0.99), us.back()};
}

void print(const char* what, const Figures& f, const char* ref, const Figures& r) {
    std::printf("%-34s p50 %9.2f us  p99 %9.2f us  max %9.2f us\n", what, f.p50, f.p99, f.max);
    std::printf("  %-32s p50 %9.2f us  p99 %9.2f us  max %9.2f us\n", ref, r.p50, r.p99, r.max);
}

template <class F>
std::vector<double> time_each(int n, F&& f) {
    std::vector<double> us;
    us.reserve(n);
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ruze::playback;
    const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    const auto& clip = testing::clips().bright;

    auto made = PreviewPlayer::create({{"ao", "null"}});
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().message.c_str());
        return 1;
    }
    PreviewPlayer& player = *made.value();

    // Render context before the load, as the window does.
    mpv_render_context* ctx = nullptr;
    mpv_render_param create[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_SW)},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (mpv_render_context_create(&ctx, player.handle(), create) < 0) {
        std::fprintf(stderr, "no software render context\n");
        return 1;
    }
    std::mutex m;
    std::condition_variable cv;
    bool update = false;
    struct Wake {
        std::mutex* m;
        std::condition_variable* cv;
        bool* update;
    } wake{&m, &cv, &update};
    mpv_render_context_set_update_callback(
        ctx,
        [](void* p) {
            auto* w = static_cast<Wake*>(p);
            std::lock_guard l(*w->m);
            *w->update = true;
            w->cv->notify_one();
        },
        &wake);

    if (!player.load(clip, std::nullopt, 0).ok()) return 1;
    while (!player.position()) std::this_thread::sleep_for(5ms);

    std::mutex plain;
    std::printf("preview player, %d iterations\n", n);
    print("position poll", figures(time_each(n, [&] { (void)player.position(); })), "reference: mutex lock+unlock",
          figures(time_each(n, [&] { std::lock_guard l(plain); })));

    std::atomic<bool> stop{false};
    std::thread seeker([&] {
        for (int i = 0; !stop; ++i) (void)player.seek(i % 10);
    });
    auto contended = figures(time_each(n, [&] { (void)player.position(); }));
    stop = true;
    seeker.join();
    print("position poll, seeks contending", contended, "reference: uncontended poll",
          figures(time_each(n, [&] { (void)player.position(); })));

    // Software rendering: one picture per update, as long as the clip plays.
    const int w = 1280, h = 800;
    std::size_t stride = static_cast<std::size_t>(w) * 4;
    std::vector<std::uint8_t> target(stride * h), copy(stride * h);
    int size[2] = {w, h};
    // Not held back until the picture's display time: the figure is the drawing alone.
    int block = 0;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_SW_SIZE, size},
                                 {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
                                 {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char*>("bgr0")},
                                 {MPV_RENDER_PARAM_SW_STRIDE, &stride},
                                 {MPV_RENDER_PARAM_SW_POINTER, target.data()},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    const int frames = std::min(n, 200);
    std::vector<double> render_us;
    while (static_cast<int>(render_us.size()) < frames) {
        std::unique_lock l(m);
        if (!cv.wait_for(l, 2s, [&] { return update; })) break;
        update = false;
        l.unlock();
        if (!(mpv_render_context_update(ctx) & MPV_RENDER_UPDATE_FRAME)) continue;
        const auto t0 = Clock::now();
        mpv_render_context_render(ctx, params);
        render_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    if (!render_us.empty())
        print("software render 1280x800", figures(render_us), "reference: memcpy of 4 MB",
              figures(time_each(static_cast<int>(render_us.size()),
                                [&] { std::memcpy(copy.data(), target.data(), target.size()); })));
    mpv_render_context_free(ctx);
    return 0;
}
