// The preview picture in a real GTK window under Xvfb: libmpv's software renderer draws the clip
// into the widget, a pause holds the picture, a stop clears it; commands and the window thread
// never wait on each other, up to and including the window's destruction.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <mpv/client.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "../shell/gui_tests/gui_test_support.h"
#include "platform/preview_surface.h"
#include "platform/preview_target.h"
#include "playback/preview_player.h"
#include "preview_clips.h"

namespace ruze::playback {
namespace {

using namespace std::chrono_literals;
using testing::clips;

constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF;

// Colours after the YUV round trip: each channel within a margin.
bool near(std::optional<std::uint32_t> px, std::uint32_t want) {
    if (!px) return false;
    for (int shift : {16, 8, 0}) {
        const int a = static_cast<int>((*px >> shift) & 0xFF), b = static_cast<int>((want >> shift) & 0xFF);
        if (std::abs(a - b) > 40) return false;
    }
    return true;
}

struct Window {
    std::shared_ptr<PreviewPlayer> player;
    std::shared_ptr<platform::PreviewSurface> surface;
    GtkWidget* window = nullptr;

    Window() {
        auto r = PreviewPlayer::create({{"ao", "null"}});
        if (!r) {
            ADD_FAILURE() << r.error().message;
            return;
        }
        player = r.value();
        int code = 0;
        surface = platform::PreviewSurface::create(player->handle(), &code);
        if (!surface) {
            ADD_FAILURE() << "render context: " << code;
            return;
        }
        std::weak_ptr<platform::PreviewSurface> weak = surface;
        platform::install_preview_target([weak](mpv_handle*, std::int64_t) {
            auto s = weak.lock();
            return s ? s->attach() : MPV_ERROR_UNINITIALIZED;
        });
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 480, 360);
        gtk_container_add(GTK_CONTAINER(window), surface->widget());
        gtk_widget_show_all(window);
    }
    ~Window() {
        if (window) gtk_widget_destroy(window);
        platform::install_preview_target({});
    }
};

TEST(PreviewSurface, ShowsHoldsAndClearsThePicture) {
    ASSERT_TRUE(test::gtk_ready());
    Window w;
    ASSERT_TRUE(w.surface);
    ASSERT_TRUE(w.player->load(clips().bright, std::nullopt, 1).ok());
    // The clip fills the 4:3 widget: red, green and blue thirds.
    ASSERT_TRUE(test::spin_until(
        [&] {
            return near(w.surface->pixel(80, 180), kRed) && near(w.surface->pixel(240, 180), kGreen) &&
                   near(w.surface->pixel(400, 180), kBlue);
        },
        60s))
        << std::hex << w.surface->pixel(80, 180).value_or(0xdeadbeef);

    // A paused clip renders no new pictures: once the pause has reached the renderer (a loaded
    // machine takes its time), the count stands still. Playing, it renders 25 a second.
    ASSERT_TRUE(w.player->toggle_pause().ok());
    std::uint64_t seen = w.surface->frames_rendered();
    auto still_since = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::spin_until(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (const std::uint64_t n = w.surface->frames_rendered(); n != seen) {
                seen = n;
                still_since = now;
            }
            return now - still_since >= 1s;
        },
        60s))
        << "a paused clip renders no new pictures";
    EXPECT_TRUE(near(w.surface->pixel(80, 180), kRed)) << "the paused picture stays";

    ASSERT_TRUE(w.player->stop().ok());
    EXPECT_TRUE(test::spin_until([&] { return near(w.surface->pixel(240, 180), 0x000000); }, 60s))
        << std::hex << w.surface->pixel(240, 180).value_or(0xdeadbeef);
}

TEST(PreviewSurface, CommandsAndTheWindowThreadNeverWaitOnEachOther) {
    ASSERT_TRUE(test::gtk_ready());
    // A deadlock shows as a hang: end the program with a failure instead.
    std::signal(SIGALRM, [](int) {
        static const char msg[] = "deadlock: the test did not finish\n";
        (void)!write(2, msg, sizeof msg - 1);
        _exit(3);
    });
    alarm(200);

    auto w = std::make_unique<Window>();
    ASSERT_TRUE(w->surface);
    std::shared_ptr<PreviewPlayer> player = w->player;
    std::atomic<bool> done{false};
    std::atomic<int> refused_after_close{0};
    std::thread commands([&] {
        for (int i = 0; !done; ++i) {
            platform::Status s = player->load(i % 2 ? clips().bright : clips().pattern, 1.0, 1);
            if (!s.ok() && s.error().message.rfind("mpv wid: ", 0) == 0) ++refused_after_close;
            (void)player->toggle_pause();
            (void)player->seek(i % 7);
            (void)player->position();
            if (i % 3 == 0) (void)player->stop();
            std::this_thread::sleep_for(2ms);
        }
    });
    // The window thread paints and, like the close request, stops the player when it can.
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        g_main_context_iteration(nullptr, FALSE);
        (void)player->stop_if_free();
        std::this_thread::sleep_for(1ms);
    }
    // The window goes while commands still run: the render context is freed on its own thread.
    gtk_widget_destroy(w->window);
    w->window = nullptr;
    EXPECT_TRUE(test::spin_until([&] { return refused_after_close.load() > 3; }, 60s));
    done = true;
    commands.join();
    EXPECT_GT(refused_after_close.load(), 0) << "loads after the window is gone are refused, not drawn elsewhere";
    w.reset();
    alarm(0);
}

}  // namespace
}  // namespace ruze::playback
