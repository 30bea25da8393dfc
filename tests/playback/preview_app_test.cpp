// The whole application under Xvfb with a library of one bright clip: play_media shows the clip
// beneath the page's View screen (its colours in the video area, the page's bars over it),
// pause_media holds it, stop_media clears it, and a close request stops the player; and the View
// screen's own road, from a fire on the clip's card to its keys.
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
#include <optional>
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

// A library of one bright clip, written the way the program writes it.
ruze::model::MediaItem write_library(std::optional<double> in_marker = std::nullopt) {
    ruze::model::State state;
    ruze::model::MediaItem clip;
    clip.id = "0b7d8e7a-3c1e-4d8f-9a51-2f6f0e3b9c11";
    clip.name = "Bars";
    clip.source = clips().bright;
    clip.local_path = clips().bright;
    clip.duration_secs = 20.0;
    clip.in_marker_secs = in_marker;
    state.media.push_back(clip);
    ruze::model::Scene scene;
    scene.id = "5d1f9b0e-8c2a-4e6b-b7d3-1a9c0e4f2b68";
    scene.name = "Scene 1";
    scene.media_ids = {clip.id};
    state.active_scene_id = scene.id;
    state.scenes.push_back(scene);
    EXPECT_TRUE(ruze::model::save_state(state).ok());
    return clip;
}

// 4:3 bars in the 1280x800 window: red, green and blue thirds between x 107 and 1173.
constexpr int kBarsY = 400;
bool shows_bars(const Shot& s) {
    return is(s.at(285, kBarsY), 255, 0, 0) && is(s.at(640, kBarsY), 0, 255, 0) && is(s.at(995, kBarsY), 0, 0, 255);
}

// Screenshots until the bars show, or the limit passes; the last screenshot.
Shot wait_for_bars(Window win, const fs::path& file, std::chrono::seconds limit, bool& shown) {
    Shot shot{file};
    shown = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(300ms);
        shot = screenshot(win, file);
        shown = shows_bars(shot);
    }
    return shot;
}

// Waits for the window and the page's first paint.
Window wait_for_page(Display* d, const fs::path& shot_file) {
    // A loaded machine starts the web view slowly: generous limits, each step its own.
    const auto deadline = std::chrono::steady_clock::now() + 150s;
    const Window win = ruze::test::wait_for_window(d, "DORV Ruze", deadline);
    if (win == 0) return 0;
    bool painted = false;
    while (!painted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(300ms);
        painted = is(screenshot(win, shot_file).at(40, 40), 18, 18, 18, 2);
    }
    return painted ? win : 0;
}

void key(Window win, const std::string& name) {
    run({"timeout", "30", "xdotool", "windowfocus", "--sync", std::to_string(win)});
    run({"timeout", "30", "xdotool", "key", "--clearmodifiers", name});
}

// v, then the View screen's first paint: the page goes transparent over the player's black. The
// screen stops the player as it opens (nothing is on air); a little later nothing of that is
// still on its way.
bool open_view(Window win, const fs::path& file) {
    key(win, "v");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        if (is(screenshot(win, file).at(640, kBarsY), 0, 0, 0, 6)) {
            std::this_thread::sleep_for(500ms);
            return true;
        }
    }
    return false;
}

// The application on a library of the one clip, its window painted; the scratch folder goes with it.
struct Session {
    fs::path tmp;
    fs::path shot_file;
    ruze::model::MediaItem clip;
    App app;
    Display* d = nullptr;
    Window win = 0;

    // Fails the calling test (check HasFatalFailure) when the window never paints.
    void start(const std::string& tag, std::optional<double> in_marker) {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-display.sh --new";
        tmp = ruze::playback::testing::make_temp_dir(tag);
        shot_file = tmp / "shot.png";
        const fs::path lad = tmp / "localappdata";
        setenv("LOCALAPPDATA", lad.c_str(), 1);
        clip = write_library(in_marker);
        std::vector<std::string> env = ruze::test::app_environment(tmp, lad, "ruze-" + tag);
        env.push_back("LANG=C.UTF-8");
        ASSERT_TRUE(app.start(RUZE_DRIVER_PATH, env, tmp / "stderr.txt"));
        d = XOpenDisplay(nullptr);
        ASSERT_NE(d, nullptr);
        win = wait_for_page(d, shot_file);
        ASSERT_NE(win, 0u) << "the page never painted";
    }
    // The window manager's close: the player stops as the window goes.
    void close() {
        send_close_request(d, win);
        EXPECT_EQ(app.read_line("exit", 30s), "state \"stopped\"");
        EXPECT_EQ(app.wait_exit(30s), 0);
        if (::testing::Test::HasFailure()) {
            std::stringstream text;
            for (const auto& p : fs::recursive_directory_iterator(tmp))
                if (p.path().filename() == "dorv-ruze.log" || p.path().filename() == "stderr.txt") {
                    std::ifstream f(p.path());
                    text << "--- " << p.path().filename().string() << "\n" << f.rdbuf();
                }
            const std::string all = text.str();
            ADD_FAILURE() << "the application's last words: " << all.substr(all.size() > 4000 ? all.size() - 4000 : 0);
        }
    }
    ~Session() {
        if (app.pid > 0) {  // ended before the folder it writes into goes
            kill(app.pid, SIGKILL);
            waitpid(app.pid, nullptr, 0);
            app.pid = -1;
        }
        if (d) XCloseDisplay(d);
        if (!tmp.empty()) fs::remove_all(tmp);
    }
};

TEST(PreviewApp, PlaysPausesStopsAndStopsOnClose) {
    Session session;
    ASSERT_NO_FATAL_FAILURE(session.start("preview-app", std::nullopt));
    App& app = session.app;
    const ruze::model::MediaItem& clip = session.clip;
    const Window win = session.win;
    const fs::path& shot_file = session.shot_file;
    // The View screen (key v). Nothing is on air: it stops the player.
    ASSERT_TRUE(open_view(win, shot_file));

    EXPECT_EQ(app.call("play_media", "{\"id\":\"" + clip.id + "\"}"), "ok null");
    EXPECT_EQ(app.call("get_playback_state"), "ok \"playing\"");

    const int y = kBarsY;
    bool shown = false;
    Shot shot = wait_for_bars(win, shot_file, 60s, shown);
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
    // libmpv unloads the file on its own thread, a moment after the stop was taken.
    std::string position;
    ruze::test::poll_until([&] { return (position = app.call("get_playback_position")) == "ok null"; }, 60s);
    EXPECT_EQ(position, "ok null");
    bool cleared = false;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!cleared && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        cleared = is(screenshot(win, shot_file).at(640, y), 0, 0, 0, 10);
    }
    EXPECT_TRUE(cleared) << "the stopped picture is cleared";

    // Playing again, then the window manager's close: the player stops as the window goes.
    EXPECT_EQ(app.call("play_media", "{\"id\":\"" + clip.id + "\"}"), "ok null");
    session.close();
}

// The View screen's own road: with nothing on air, i and o store nothing; a clip fired from its
// card and then v shows that clip's picture from its in marker; Space pauses it; i stores the
// player's position as the clip's in marker.
TEST(PreviewApp, TheViewScreenShowsTheClipOnAirAndItsKeysActOnIt) {
    Session session;
    ASSERT_NO_FATAL_FAILURE(session.start("preview-view", 2.0));
    App& app = session.app;
    const Window win = session.win;
    const fs::path& shot_file = session.shot_file;

    // The clip's markers as the library holds them now.
    auto markers = [&] {
        const std::string state = app.call("get_full_state");
        const auto at = state.find("\"in_marker_secs\":");
        const auto out = state.find("\"out_marker_secs\":");
        if (at == std::string::npos || out == std::string::npos) return std::string("?");
        return state.substr(at, state.find(',', at) - at) + " " + state.substr(out, state.find(',', out) - out);
    };
    const std::string stored = markers();
    ASSERT_NE(stored, "?");

    // Nothing on air: the screen leaves the player stopped, and i and o store nothing.
    ASSERT_TRUE(open_view(win, shot_file));
    for (const char* k : {"i", "o"}) key(win, k);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(markers(), stored);
    EXPECT_EQ(app.call("get_playback_state"), "ok \"stopped\"");
    EXPECT_EQ(app.call("get_preview_clip"), "ok null");

    // Back to the Bay, a click on the clip's card fires it; v shows it in the preview.
    key(win, "m");
    std::this_thread::sleep_for(500ms);
    run({"timeout", "30", "xdotool", "mousemove", "--window", std::to_string(win), "60", "130", "click", "1"});
    std::this_thread::sleep_for(1s);
    key(win, "v");
    bool shown = false;
    Shot shot = wait_for_bars(win, shot_file, 60s, shown);
    ASSERT_TRUE(shown) << "video area: " << describe(shot.at(285, kBarsY)) << " " << describe(shot.at(640, kBarsY)) << " "
                       << describe(shot.at(995, kBarsY));
    EXPECT_EQ(app.call("get_preview_clip"), "ok \"" + session.clip.id + "\"");
    EXPECT_EQ(app.call("get_playback_state"), "ok \"playing\"");

    // Space pauses the preview; the position holds.
    key(win, "space");
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (app.call("get_playback_state") != "ok \"paused\"" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(app.call("get_playback_state"), "ok \"paused\"");
    const std::string held = app.call("get_playback_position");
    ASSERT_EQ(held.rfind("ok ", 0), 0u);
    ASSERT_NE(held, "ok null");
    const double position = std::stod(held.substr(3));
    EXPECT_GE(position, 2.0) << "it started at the in marker";
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(app.call("get_playback_position"), held) << "a paused clip does not move";

    // i stores the player's position as the in marker.
    key(win, "i");
    std::string now = stored;
    deadline = std::chrono::steady_clock::now() + 30s;
    while ((now = markers()) == stored && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(now, stored);
    const double in = std::stod(now.substr(now.find(':') + 1));
    EXPECT_NEAR(in, position, 1e-6) << now;
    session.close();
}

}  // namespace
