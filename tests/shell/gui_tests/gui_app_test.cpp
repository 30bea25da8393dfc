// The real executable under Xvfb: start-up log lines in order, the window showing the page
// (screenshot kept in the build folder), and a close request that ends the process with 0.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that clash with gtest's names.
#include "x11_test_support.h"
#include "app_process.h"
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ruze::test::message_of;
using ruze::test::read_lines;
using ruze::test::run;
using ruze::test::spawn;
using ruze::test::send_close_request;

TEST(App, StartsShowsThePageAndExitsWithZeroOnClose) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-display.sh --new";
    const fs::path tmp = fs::temp_directory_path() / ("ruze-app-test-" + std::to_string(getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp / "home");
    const fs::path lad = tmp / "localappdata";  // not created: the program makes its folder
    const fs::path log = lad / "dorv-ruze" / "dorv-ruze.log";

    std::vector<std::string> env = ruze::test::app_environment(tmp, lad, "ruze-test");
    const pid_t pid = spawn({RUZE_APP_PATH}, env, (tmp / "stderr.txt").string());
    ASSERT_GT(pid, 0);

    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const Window win = ruze::test::wait_for_window(d, "DORV Ruze", deadline);
    ASSERT_NE(win, 0u) << "no window named \"DORV Ruze\"";

    // GTK names the window when it creates it and sets its size hints when it maps it.
    XWindowAttributes attrs{};
    XSizeHints hints{};
    long supplied = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        XGetWindowAttributes(d, win, &attrs);
        if (attrs.map_state == IsViewable && XGetWMNormalHints(d, win, &hints, &supplied) && (hints.flags & PMinSize))
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(attrs.width, 1280);
    EXPECT_EQ(attrs.height, 800);
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 800);
    EXPECT_EQ(hints.min_height, 600);

    // The page paints its dark background once it has loaded through the bridge.
    const fs::path shot = tmp / "app.png";
    bool painted = false;
    while (!painted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(500ms);
        run({"timeout", "30", "import", "-window", "root", shot.string()}, tmp);
        const std::string px = run({"convert", shot.string(), "-format",
                                    "%[fx:round(255*p{40,40}.r)],%[fx:round(255*p{40,40}.g)],%[fx:round(255*p{40,40}.b)]",
                                    "info:"},
                                   tmp);
        painted = px == "17,17,17" || px == "19,19,19";  // the page's #111 or the root shell's #131313
    }
    EXPECT_TRUE(painted) << "the page's background never showed";
    std::this_thread::sleep_for(2s);  // let the page finish its first reload
    run({"timeout", "30", "import", "-window", "root", shot.string()}, tmp);
    EXPECT_TRUE(fs::exists(shot));

    // Start-up lines, in their order; the start line comes first and names the log path.
    const auto lines = read_lines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(message_of(lines[0]), "dorv-ruze starting \xE2\x80\x94 log: " + log.string());
    EXPECT_NE(lines[0].find(" [INFO] "), std::string::npos);
    // Required lines, then the encoder probe's lines, which must follow in this order when the build
    // has the probe.
    struct Want {
        std::string prefix;
        bool required;
    };
    const Want order[] = {{"dorv-ruze starting", true},
                          {"[NDI] output disabled (ndi_enabled=false)", true},
                          {"proxy encoders: ", false},
                          {"qzm codecs:     ", false}};
    std::size_t at = 0;
    for (const auto& want : order) {
        std::size_t i = at;
        while (i < lines.size() && message_of(lines[i]).rfind(want.prefix, 0) != 0) ++i;
        if (i < lines.size()) {
            at = i;
        } else {
            const bool anywhere = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return message_of(l).rfind(want.prefix, 0) == 0;
            });
            EXPECT_FALSE(want.required || anywhere) << "missing or out of order: " << want.prefix;
        }
    }
    // Nothing before the start line, and no error during start-up. The API port is shared by
    // every application that tests start on this machine: finding it taken is logged, not fatal.
    for (const auto& l : lines)
        if (message_of(l).rfind("bind API listener", 0) != 0) {
            EXPECT_EQ(l.find(" [ERROR] "), std::string::npos) << l;
        }

    send_close_request(d, win);
    const auto exited = ruze::test::wait_exit(pid, 30s);
    ASSERT_TRUE(exited) << "the process did not exit after the close request";
    const int status = *exited;
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const auto& l : read_lines(log)) EXPECT_EQ(l.find("panic"), std::string::npos) << l;
    XCloseDisplay(d);
    fs::remove_all(tmp);
}

}  // namespace
