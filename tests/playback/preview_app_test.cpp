// The whole application under Xvfb with a library of one bright clip: play_media shows the clip
// beneath the page's View screen (its colours in the video area, the page's bars over it),
// pause_media holds it, stop_media clears it, and a close request stops the player.
#include <gtest/gtest.h>

#include "model/state_store.h"
#include "preview_clips.h"
// After gtest and our headers: Xlib defines macros (None, Bool, Status) that clash with them.
#include "../shell/gui_tests/x11_test_support.h"
#include "../shell/gui_tests/app_driver.h"
#include "../shell/gui_tests/app_process.h"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ruze::playback::testing::clips;

using App = ruze::test::DriverApp;

std::string run(const std::vector<std::string>& argv) {
    int p[2];
    if (pipe(p)) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; rc == 0 && (n = read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    if (rc == 0) waitpid(pid, nullptr, 0);
    return text;
}

using ruze::test::send_close_request;

struct Rgb {
    int r = -1, g = -1, b = -1;
};

// Pixels of a screenshot of the window, read back with ImageMagick.
struct Shot {
    fs::path file;
    Rgb at(int x, int y) const {
        const std::string fx = "%[fx:round(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.";
        std::istringstream in(run({"convert", file.string(), "-format", fx + "r)] " + fx + "g)] " + fx + "b)]", "info:"}));
        Rgb c;
        in >> c.r >> c.g >> c.b;
        return c;
    }
};

// The X tools get a time limit each: a starved X server must fail a step, not hang the test.
Shot screenshot(Window w, const fs::path& file) {
    run({"timeout", "30", "import", "-window", std::to_string(w), file.string()});
    return Shot{file};
}

bool is(const Rgb& c, int r, int g, int b, int margin = 40) {
    return std::abs(c.r - r) <= margin && std::abs(c.g - g) <= margin && std::abs(c.b - b) <= margin;
}

std::string describe(const Rgb& c) {
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

TEST(PreviewApp, PlaysPausesStopsAndStopsOnClose) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    const fs::path tmp = ruze::playback::testing::make_temp_dir("preview-app");
    const fs::path lad = tmp / "localappdata";

    // A library of one clip, written the way the program writes it.
    setenv("LOCALAPPDATA", lad.c_str(), 1);
    ruze::State state;
    ruze::MediaItem clip;
    clip.id = "0b7d8e7a-3c1e-4d8f-9a51-2f6f0e3b9c11";
    clip.name = "Bars";
    clip.source = clips().bright;
    clip.local_path = clips().bright;
    clip.duration_secs = 20.0;
    state.media.push_back(clip);
    ruze::Scene scene;
    scene.id = "5d1f9b0e-8c2a-4e6b-b7d3-1a9c0e4f2b68";
    scene.name = "Scene 1";
    scene.media_ids = {clip.id};
    state.active_scene_id = scene.id;
    state.scenes.push_back(scene);
    ASSERT_TRUE(ruze::save_state(state).ok());

    std::vector<std::string> env = ruze::test::app_environment(tmp, lad, "ruze-preview-test");
    env.push_back("LANG=C.UTF-8");
    App app;
    ASSERT_TRUE(app.start(RUZE_DRIVER_PATH, env, tmp / "stderr.txt"));

    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    // A loaded machine starts the web view slowly: generous limits, each step its own.
    auto deadline = std::chrono::steady_clock::now() + 150s;
    const Window win = ruze::test::wait_for_window(d, "DORV Ruze", deadline);
    ASSERT_NE(win, 0u);

    // The View screen (key v) once the page has painted.
    const fs::path shot_file = tmp / "preview.png";
    bool painted = false;
    while (!painted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(300ms);
        painted = is(screenshot(win, shot_file).at(40, 40), 18, 18, 18, 2);
    }
    ASSERT_TRUE(painted) << "the page never painted";
    const std::string wid = std::to_string(win);
    run({"timeout", "30", "xdotool", "windowfocus", "--sync", wid});
    run({"timeout", "30", "xdotool", "key", "--clearmodifiers", "v"});

    EXPECT_EQ(app.call("play_media", "{\"id\":\"" + clip.id + "\"}"), "ok null");
    EXPECT_EQ(app.call("get_playback_state"), "ok \"playing\"");

    // 4:3 bars in the 1280x800 window: red, green and blue thirds between x 107 and 1173.
    const int y = 400;
    auto shows_bars = [&](const Shot& s) {
        return is(s.at(285, y), 255, 0, 0) && is(s.at(640, y), 0, 255, 0) && is(s.at(995, y), 0, 0, 255);
    };
    bool shown = false;
    Shot shot{shot_file};
    deadline = std::chrono::steady_clock::now() + 60s;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(300ms);
        shot = screenshot(win, shot_file);
        shown = shows_bars(shot);
    }
    ASSERT_TRUE(shown) << "video area: " << describe(shot.at(285, y)) << " " << describe(shot.at(640, y)) << " "
                       << describe(shot.at(995, y));
    // The page's bottom bar darkens the red beneath it; the letterbox stays black.
    const Rgb under_bar = shot.at(285, 790);
    EXPECT_TRUE(under_bar.r > 10 && under_bar.r < 160 && under_bar.g < 40) << describe(under_bar);
    EXPECT_TRUE(is(shot.at(50, y), 0, 0, 0, 10)) << describe(shot.at(50, y));

    EXPECT_EQ(app.call("pause_media"), "ok null");
    EXPECT_EQ(app.call("get_playback_state"), "ok \"paused\"");
    const std::string held = app.call("get_playback_position");
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(app.call("get_playback_position"), held) << "a paused clip does not move";
    EXPECT_TRUE(shows_bars(screenshot(win, shot_file))) << "the paused picture stays";

    EXPECT_EQ(app.call("stop_media"), "ok null");
    EXPECT_EQ(app.call("get_playback_state"), "ok \"stopped\"");
    EXPECT_EQ(app.call("get_playback_position"), "ok null");
    bool cleared = false;
    deadline = std::chrono::steady_clock::now() + 60s;
    while (!cleared && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        cleared = is(screenshot(win, shot_file).at(640, y), 0, 0, 0, 10);
    }
    EXPECT_TRUE(cleared) << "the stopped picture is cleared";

    // Playing again, then the window manager's close: the player stops as the window goes.
    EXPECT_EQ(app.call("play_media", "{\"id\":\"" + clip.id + "\"}"), "ok null");
    send_close_request(d, win);
    EXPECT_EQ(app.read_line("exit", 30s), "state \"stopped\"");
    EXPECT_EQ(app.wait_exit(30s), 0) << ruze::test::slurp(tmp / "stderr.txt");
    XCloseDisplay(d);
    fs::remove_all(tmp);
}

}  // namespace
