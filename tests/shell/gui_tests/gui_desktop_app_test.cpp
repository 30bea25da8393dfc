// The whole application under Xvfb and the desktop it runs on: the page's folder chooser is the
// desktop's own (a choice typed into it comes back, a cancel answers null), the clipboard it
// writes is read by another X client, and a link pasted with Ctrl+V from another client's
// clipboard lands in the library.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that clash with gtest's names.
#include "x11_test_support.h"
#include "app_driver.h"
#include "app_process.h"

#include <chrono>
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

// A visible top-level window other than `main`, or 0.
Window other_window(const fs::path& scratch, Window main) {
    std::istringstream ids(ruze::test::run({"xdotool", "search", "--onlyvisible", "--name", "."}, scratch));
    for (unsigned long id = 0; ids >> id;)
        if (id != main) return static_cast<Window>(id);
    return 0;
}

// The text another X client reads from the clipboard.
std::string clipboard_text(const fs::path& scratch) {
    return ruze::test::run({"xclip", "-o", "-selection", "clipboard"}, scratch);
}

TEST(DesktopApp, FolderChooserClipboardAndPasteAreTheDesktopsOwn) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-display.sh --new";
    const fs::path tmp = fs::temp_directory_path() / ("ruze-desktop-test-" + std::to_string(getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "pick" / "inner");
    const fs::path lad = tmp / "localappdata";

    ruze::test::DriverApp app;
    ASSERT_TRUE(app.start(RUZE_DRIVER_PATH, ruze::test::app_environment(tmp, lad, "ruze-desktop-test"), tmp / "stderr.txt"));
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Window win = ruze::test::wait_for_window(d, "DORV Ruze", std::chrono::steady_clock::now() + 120s);
    ASSERT_NE(win, 0u);

    // Clipboard: the text, also outside the Basic Multilingual Plane, as another client reads it.
    for (const std::string text : {"http://localhost:7878/start/abc", "clip \xF0\x9F\x8E\xAC \xC3\xA9"}) {
        EXPECT_EQ(app.call("write_clipboard", "{\"text\": \"" + text + "\"}"), "ok null");
        EXPECT_EQ(clipboard_text(tmp), text);
    }

    // Folder chooser: a folder typed into the desktop's dialog is the answer; Escape answers null.
    const std::string inner = (tmp / "pick" / "inner").string();
    for (const bool choose : {true, false}) {
        ASSERT_TRUE(app.send("pick_directory", "{\"current\": \"" + (tmp / "pick").string() + "\"}"));
        Window dialog = 0;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while ((dialog = other_window(tmp, win)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(100ms);
        ASSERT_NE(dialog, 0u) << "no folder chooser appeared";
        ruze::test::run({"xdotool", "windowfocus", "--sync", std::to_string(dialog)}, tmp);
        if (choose) {
            ruze::test::run({"xdotool", "key", "--clearmodifiers", "ctrl+l"}, tmp);
            ruze::test::run({"xdotool", "type", "--delay", "5", inner + "/"}, tmp);
            ruze::test::run({"xdotool", "key", "Return"}, tmp);
        } else {
            ruze::test::run({"xdotool", "key", "Escape"}, tmp);
        }
        EXPECT_EQ(app.read_line("pick_directory", 30s), choose ? "ok \"" + inner + "\"" : std::string("ok null"));
    }

    // Paste: another client owns the clipboard; Ctrl+V over the page adds the link. The page may
    // still be loading, so the key is pressed again until the library holds the clip.
    const fs::path link = tmp / "link.txt";
    std::ofstream(link) << "http://127.0.0.1:9/pasted-clip.mp4";
    const pid_t owner = ruze::test::spawn({"xclip", "-quiet", "-selection", "clipboard", "-i", link.string()},
                                          ruze::test::app_environment(tmp, lad, "x"), (tmp / "xclip.txt").string());
    ASSERT_GT(owner, 0);
    bool pasted = false;
    const auto until = std::chrono::steady_clock::now() + 60s;
    ruze::test::run({"xdotool", "mousemove", "--window", std::to_string(win), "640", "300"}, tmp);
    while (!pasted && std::chrono::steady_clock::now() < until) {
        ruze::test::run({"xdotool", "key", "ctrl+v"}, tmp);
        std::this_thread::sleep_for(500ms);
        pasted = app.call("get_full_state").find("http://127.0.0.1:9/pasted-clip.mp4") != std::string::npos;
    }
    kill(owner, SIGTERM);
    ruze::test::wait_exit(owner, 5s);
    EXPECT_TRUE(pasted) << "the pasted link never reached the library";

    // The pasted link's download may still be trying: quit as the exit dialog's "Kill and quit".
    app.send("quit_app", "{\"kill\": true}");
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(30)), 0);
    XCloseDisplay(d);
    fs::remove_all(tmp);
}

}  // namespace
