// The real executable under Xvfb whose page's web process is killed at chosen moments: while it
// starts (before it has loaded the page), while it starts again after a first death, and once the
// page has loaded. The application lives on, the page comes back each time, and a SIGTERM then
// ends it in order, its page processes with it. A second start on its data folder, of the
// application or of ruze-invoke, is refused and changes nothing. With a clip on air, the page
// that comes back shows it, says once that it was loaded again, and a click made while it was
// gone is not acted on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "model/state_store.h"
#include "small_app_state.h"
#include "qzm/qzm_shm.h"
// After gtest and our headers: Xlib defines macros (None, Bool, Status) that clash with their names.
#include "x11_test_support.h"
#include "app_driver.h"
#include "app_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ruze::test::poll_until;
using ruze::test::slurp;

using ruze::test::page_processes;

using ruze::test::count_of;

bool alive(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// One application under test with a data folder of its own.
struct RunningApp {
    fs::path tmp, lad, log;
    std::vector<std::string> env;
    pid_t pid = -1;
    std::string announce;

    explicit RunningApp(const std::string& tag) {
        tmp = fs::temp_directory_path() / ("ruze-gui-page-" + std::to_string(::getpid()) + "-" + tag);
        fs::remove_all(tmp);
        fs::create_directories(tmp / "home");
        lad = tmp / "localappdata";
        log = lad / "dorv-ruze" / "dorv-ruze.log";
        announce = "ruze-gui-page-" + std::to_string(::getpid()) + "-" + tag;
        ::setenv("LOCALAPPDATA", lad.c_str(), 1);
        ruze::test::save_small_app_state(announce);
        env = ruze::test::app_environment(tmp, lad, announce);
    }
    pid_t start(const std::string& out_name = "stderr.txt") {
        return ruze::test::spawn({RUZE_APP_PATH}, env, (tmp / out_name).string());
    }
    std::string log_text() const { return slurp(log); }
    ~RunningApp() {
        // A test that stopped halfway still ends it in order, so that it leaves nothing behind.
        if (pid > 0 && ::kill(pid, SIGTERM) == 0) ruze::test::wait_exit(pid, 60s);
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }
};

enum class Moment {
    WhileItStarts,  // as soon as the page's process shows, before it has loaded the page
    Loaded,         // once the page has loaded
};

struct KillCase {
    const char* name;
    std::vector<Moment> kills;
};

class PageProcessKills : public ::testing::TestWithParam<KillCase> {};

TEST_P(PageProcessKills, TheApplicationLivesOnAndEndsInOrder) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-display.sh --new";
    const KillCase& c = GetParam();
    RunningApp app(c.name);
    app.pid = app.start();
    ASSERT_GT(app.pid, 0);

    std::set<pid_t> killed;
    std::size_t loads = 0;  // the page's loads seen so far, first or again
    auto loaded_count = [&] { return count_of(app.log_text(), "[shell] the page is loaded"); };
    for (Moment m : c.kills) {
        pid_t victim = 0;
        if (m == Moment::Loaded) {
            ASSERT_TRUE(poll_until([&] { return loaded_count() > loads; }, 120s)) << app.log_text();
            loads = loaded_count();
        }
        // While it starts: the first new page process seen, polled as tightly as the machine lets.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!victim && std::chrono::steady_clock::now() < deadline) {
            for (pid_t p : page_processes(app.pid))
                if (!killed.count(p)) victim = p;
            if (!victim) std::this_thread::sleep_for(1ms);
        }
        ASSERT_NE(victim, 0) << "no new page process\n" << app.log_text();
        ASSERT_EQ(::kill(victim, SIGKILL), 0);
        killed.insert(victim);
        ASSERT_TRUE(alive(app.pid)) << app.log_text();
    }
    // Each death is told, and the page comes back after the last (a page killed while it starts
    // again never loaded); the application never went away meanwhile.
    const std::string death = "[shell] the page's web process ended (it crashed): loading the page again";
    ASSERT_TRUE(poll_until(
        [&] {
            const std::string text = app.log_text();
            if (!alive(app.pid)) return true;  // told below
            return count_of(text, death) == c.kills.size() &&
                   text.rfind("[shell] the page is loaded again") > text.rfind(death) &&
                   text.rfind("[shell] the page is loaded again") != std::string::npos;
        },
        120s))
        << app.log_text() << slurp(app.tmp / "stderr.txt");
    ASSERT_TRUE(alive(app.pid)) << "the application died\n" << app.log_text() << slurp(app.tmp / "stderr.txt");
    const std::vector<pid_t> page = page_processes(app.pid);
    ASSERT_EQ(page.size(), 1u);

    ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
    const auto status = ruze::test::wait_exit(app.pid, 60s);
    app.pid = -1;
    ASSERT_TRUE(status) << "the process did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM) << "status " << *status;
    EXPECT_NE(app.log_text().find("[shutdown] stopped in order"), std::string::npos) << app.log_text();
    // Its page process goes with it, at once (it dies with its parent).
    EXPECT_TRUE(poll_until([&] { return !alive(page[0]); }, 1s)) << "the page's process outlived the application";
    EXPECT_FALSE(fs::exists("/dev/shm" + ruze::qzm::qzm_shm_name(app.announce)));
    EXPECT_FALSE(fs::exists("/dev/shm" + ruze::qzm::qzm_shm_name(app.announce + " Audio")));
    EXPECT_EQ(slurp(app.tmp / "stderr.txt").find("readPIDFromPeer"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, PageProcessKills,
    ::testing::Values(KillCase{"WhileItStartsTheFirstTime", {Moment::WhileItStarts}},
                      KillCase{"WhileItStartsAgain", {Moment::Loaded, Moment::WhileItStarts}},
                      KillCase{"OnceLoaded", {Moment::Loaded}}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

TEST(DataFolder, ASecondStartOnItIsRefusedAndChangesNothing) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-display.sh --new";
    RunningApp app("second");
    app.pid = app.start();
    ASSERT_GT(app.pid, 0);
    ASSERT_TRUE(poll_until([&] { return count_of(app.log_text(), "[shell] the page is loaded") > 0; }, 120s))
        << app.log_text();
    const fs::path state = app.lad / "dorv-ruze" / "dorv-ruze.json";
    const std::string state_before = slurp(state);
    const std::string log_before = app.log_text();
    const std::string folder = (app.lad / "dorv-ruze").string();
    const std::string refusal = "the data folder " + folder + " is in use by another DORV Ruze (pid " +
                                std::to_string(app.pid) + ")";

    // The second application, with its own display settings, and ruze-invoke with a change.
    const pid_t second = app.start("second.txt");
    ASSERT_GT(second, 0);
    const auto second_status = ruze::test::wait_exit(second, 60s);
    ASSERT_TRUE(second_status) << "the second start did not end";
    EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 75) << "status " << *second_status;
    EXPECT_NE(slurp(app.tmp / "second.txt").find("dorv-ruze: " + refusal), std::string::npos)
        << slurp(app.tmp / "second.txt");

    const pid_t invoke = ruze::test::spawn({RUZE_INVOKE_PATH, "--data", app.lad.string(), "add_scene", R"({"name":"X"})"},
                                           app.env, (app.tmp / "invoke.txt").string());
    ASSERT_GT(invoke, 0);
    const auto invoke_status = ruze::test::wait_exit(invoke, 60s);
    ASSERT_TRUE(invoke_status);
    EXPECT_TRUE(WIFEXITED(*invoke_status) && WEXITSTATUS(*invoke_status) == 75) << "status " << *invoke_status;
    EXPECT_NE(slurp(app.tmp / "invoke.txt").find("ruze-invoke: " + refusal), std::string::npos)
        << slurp(app.tmp / "invoke.txt");

    EXPECT_EQ(slurp(state), state_before);
    // Refused before it wrote anything, its log line included.
    EXPECT_EQ(app.log_text().substr(0, log_before.size()), log_before);
    EXPECT_EQ(count_of(app.log_text(), "dorv-ruze starting"), 1u);
    ASSERT_TRUE(alive(app.pid));

    // Once the first has ended, the folder is free again.
    ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
    ASSERT_TRUE(ruze::test::wait_exit(app.pid, 60s));
    app.pid = -1;
    const pid_t after = ruze::test::spawn({RUZE_INVOKE_PATH, "--data", app.lad.string(), "get_settings", "{}"}, app.env,
                                          (app.tmp / "after.txt").string());
    const auto after_status = ruze::test::wait_exit(after, 120s);
    ASSERT_TRUE(after_status);
    EXPECT_TRUE(WIFEXITED(*after_status) && WEXITSTATUS(*after_status) == 0) << slurp(app.tmp / "after.txt");
}

// Shared by the steps, after the waits of every page step.
constexpr const char* kProcessPrelude = R"JS(
const marked = (id) => document.querySelector(`.cell[data-clip-id="${id}"] .card.active`) != null;
const notices = () =>
  [...document.querySelectorAll(".log .line .msg")].filter((e) => e.textContent.includes("The page was loaded again")).length;
const centre = (id) => {
  const r = document.querySelector(`.cell[data-clip-id="${id}"] .picture`).getBoundingClientRect();
  return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };
};
)JS";

// The page holds the first clip on air (fired through the API) and tells where the second's picture is.
constexpr const char* kOnAir = R"JS(
await until("the cards", () => document.querySelectorAll(".card").length === 2);
await until("the first clip on air", () => marked("a"));
return JSON.stringify(centre("b"));
)JS";

// The page that came back: the first clip marked, one notice. A click that reached the page would
// have fired the second clip by now (the page acts on it at once).
constexpr const char* kBack = R"JS(
await until("the first clip marked again", () => marked("a"));
await until("the notice", () => notices() > 0);
await sleep(1500);
const air = await window.__RUZE__.invoke("get_on_air", {});
const result = JSON.stringify({ a: marked("a"), b: marked("b"), notices: notices(), video: air?.video?.id ?? null });
// The panel that the notice opened goes, so that the second clip's picture can be clicked.
const messages = () => [...document.querySelectorAll("button")].find((e) => e.textContent.trim() === "Messages");
if (messages()?.classList.contains("lit")) messages().click();
await until("the panel closed", () => !messages()?.classList.contains("lit"));
return result;
)JS";

constexpr const char* kFired = R"JS(
await until("the second clip fired by the click", () => marked("b"));
return "fired";
)JS";

std::string process_step(ruze::test::DriverApp& app, const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path file = dir / (name + ".js");
    std::ofstream(file) << ruze::test::kPageStepWaits << kProcessPrelude << body;
    if (!app.send(name, file.string())) return "write failed";
    return app.read_line(name, std::chrono::seconds(240));
}

using ruze::test::step_result;

// A click at a point of the window, through X as the operator's.
void click_at(int x, int y, const fs::path& scratch) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Window win = ruze::test::wait_for_window(d, "DORV Ruze", std::chrono::steady_clock::now() + 30s);
    ASSERT_NE(win, 0u);
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(d, win, DefaultRootWindow(d), x, y, &rx, &ry, &child);
    XCloseDisplay(d);
    ruze::test::run({"xdotool", "mousemove", "--sync", std::to_string(rx), std::to_string(ry), "click", "1"}, scratch);
}

TEST(PageProcessDeath, TheReloadedPageShowsTheClipOnAirSaysSoOnceAndDropsAClickMadeMeanwhile) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    RunningApp app("on-air");
    // Two clips of a minute (the first stays on air throughout), in one scene.
    auto ff = [&](const std::string& name) {
        const std::string path = (app.tmp / name).string();
        ruze::test::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x36:rate=10:duration=60",
                         "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", path},
                        app.tmp);
        return path;
    };
    ruze::model::Settings settings = ruze::test::save_small_app_state(app.announce);
    {
        ruze::model::State st;
        st.settings = settings;
        for (const char* id : {"a", "b"}) {
            ruze::model::MediaItem m;
            m.id = id;
            m.name = std::string("Clip ") + id;
            m.local_path = ff(std::string(id) + ".mp4");
            m.duration_secs = 60.0;
            m.width = 64;
            m.height = 36;
            m.fps_num = 10;
            m.fps_den = 1;
            st.media.push_back(m);
        }
        ruze::model::Scene scene;
        scene.id = "s1";
        scene.name = "Scene";
        scene.media_ids = {"a", "b"};
        st.scenes.push_back(scene);
        st.active_scene_id = "s1";
        ASSERT_TRUE(ruze::model::save_state(st).ok());
    }
    ruze::test::DriverApp driver;
    ASSERT_TRUE(driver.start(RUZE_SCRIPT_DRIVER_PATH, app.env, app.tmp / "stderr.txt"));
    ASSERT_TRUE(poll_until([&] { return !ruze::test::http_get(settings.api_port, "/list/scene").empty(); }, 120s))
        << app.log_text();
    ASSERT_EQ(nlohmann::json::parse(ruze::test::http_get(settings.api_port, "/start/a"), nullptr, false),
              nlohmann::json({{"ok", true}}));
    const std::string on_air = process_step(driver, app.tmp, "onair", kOnAir);
    const nlohmann::json b = step_result(on_air);
    ASSERT_TRUE(b.is_object()) << on_air << slurp(app.tmp / "stderr.txt");

    // The page's process dies; its successor is held before it can load the page, and the click
    // on the second clip comes while no page is there.
    const std::vector<pid_t> first = page_processes(driver.pid);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(::kill(first[0], SIGKILL), 0);
    pid_t next = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!next && std::chrono::steady_clock::now() < deadline) {
        for (pid_t p : page_processes(driver.pid))
            if (p != first[0]) next = p;
        if (!next) std::this_thread::sleep_for(1ms);
    }
    ASSERT_NE(next, 0) << "no new page process\n" << app.log_text();
    ASSERT_EQ(::kill(next, SIGSTOP), 0);
    ASSERT_EQ(count_of(app.log_text(), "[shell] the page is loaded again"), 0u) << "the page came back before it was held";
    click_at(b["x"].get<int>(), b["y"].get<int>(), app.tmp);
    driver.send("input", "=input");
    EXPECT_EQ(driver.read_line("input", 60s), "ok off") << "the window took the click while no page was there";
    ASSERT_EQ(::kill(next, SIGCONT), 0);
    ASSERT_TRUE(poll_until([&] { return count_of(app.log_text(), "[shell] the page is loaded again") == 1; }, 120s))
        << app.log_text();

    const std::string back = process_step(driver, app.tmp, "back", kBack);
    const nlohmann::json r = step_result(back);
    ASSERT_TRUE(r.is_object()) << back << slurp(app.tmp / "stderr.txt");
    EXPECT_EQ(r["a"], true) << back;
    EXPECT_EQ(r["b"], false) << "the click made while the page was gone was acted on: " << back;
    EXPECT_EQ(r["video"], "a") << back;
    EXPECT_EQ(r["notices"], 1) << back;
    // The same click on the page that is there fires the clip: the one before would have, too.
    click_at(b["x"].get<int>(), b["y"].get<int>(), app.tmp);
    EXPECT_EQ(process_step(driver, app.tmp, "fired", kFired), "ok fired");

    ASSERT_EQ(::kill(driver.pid, SIGTERM), 0);
    EXPECT_EQ(driver.wait_exit(60s), 128 + SIGTERM);
}

}  // namespace
