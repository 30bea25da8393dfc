// Memory through scripted page use: two copies of the whole application with its real page (the
// page script driver) run side by side for the same minutes, each with a data folder of its own
// and the same three small clips. One is used through its page: rounds of a fire from a card,
// Manage Clip opened on a clip that plays for a while, a visit to the View screen, Settings and
// Stream Info opened and closed, and now and then a file dropped and removed again. The other,
// the reference, shows its page untouched and gets fires and the scene list through the HTTP API
// at the same pace. Printed each minute: each one's RSS (the application's process alone and with
// its WebKit helpers) and the page rounds made. Goal: the page run levels off as the reference
// does, rather than growing with the rounds.
// With a number of clips given, both libraries also hold that many more in a second scene, so
// that every reload of the page (after each drop) is a large answer.
//   xvfb-run -a shell_page_soak_bench [minutes [clips]]   (default 15, 0)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gui_tests/app_driver.h"
#include "gui_tests/app_process.h"
#include "model/state_store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// After the shared waits (test::kPageStepWaits): the page's keys, commands and buttons.
constexpr const char* kPrelude = R"JS(
const key = (k) => window.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true }));
const ask = (cmd, args = {}) => window.__RUZE__.invoke(cmd, args);
const button = (tip) => document.querySelector('button[data-tip="' + tip + '"]');
)JS";

// One round of page use; __ROUND__ is its number, __DROP__ the file a drop adds.
constexpr const char* kRound = R"JS(
const i = __ROUND__;
await until("the Bay's cards", () => document.querySelectorAll(".card").length >= 3);
const done = [];
// A fire from a card, and the stop a while after.
document.querySelectorAll(".card .picture")[i % 3].click();
await sleep(2000);
await ask("stop_video").catch(() => {});
done.push("fire");
if (i % 3 === 0) {
  button("Toggle Media Preview").click();
  await until("the editor", () => document.querySelector(".editor"));
  const names = ["One", "Two", "Three"];
  const card = await until("the filmstrip", () =>
    [...document.querySelectorAll(".editor [data-tip]")].find((e) => e.getAttribute("data-tip") === names[i % 3]));
  card.click();
  await until("the clip in the editor", () => document.querySelector(".editor video")?.src);
  await sleep(3000);
  button("Click to revert to Thumbnail Grid view").click();
  await until("the grid", () => !document.querySelector(".editor"));
  done.push("manage");
}
if (i % 3 === 1) {
  key("v");
  await until("the View screen", () => document.querySelector(".view"));
  await sleep(3000);
  key("m");
  await until("the Bay", () => document.querySelectorAll(".card").length >= 3);
  done.push("view");
}
if (i % 3 === 2) {
  for (const tip of ["Settings", "Stream Info"]) {
    button(tip).click();
    await sleep(1200);
    button(tip).click();
    await sleep(300);
  }
  done.push("overlays");
}
if (i % 10 === 9) {
  const item = await ask("add_local_media", { path: "__DROP__" });
  await sleep(4000);
  await ask("remove_media", { id: item.id });
  done.push("drop");
}
return done.join(",");
)JS";

struct Rss {
    long self_kb = 0, with_helpers_kb = 0;
};

long status_kb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

// The process and its descendants (WebKit's web and network processes, tools).
Rss rss_of(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parents.emplace_back(std::stoi(name), ppid);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t k = 0; k < tree.size(); ++k)
        for (auto [pid, ppid] : parents)
            if (ppid == tree[k]) tree.push_back(pid);
    Rss r;
    r.self_kb = status_kb(root, "VmRSS:");
    for (pid_t p : tree) r.with_helpers_kb += status_kb(p, "VmRSS:");
    return r;
}

struct App {
    fs::path dir;
    std::uint16_t port = 0;
    ruze::test::DriverApp driver;
};

std::vector<std::string> environment(const fs::path& dir, const std::string& name) {
    std::vector<std::string> env = {"DISPLAY=" + std::string(std::getenv("DISPLAY")),
                                    "LOCALAPPDATA=" + (dir / "data").string(),
                                    "HOME=" + (dir / "home").string(),
                                    "XDG_DATA_HOME=" + (dir / "home/data").string(),
                                    "XDG_CACHE_HOME=" + (dir / "home/cache").string(),
                                    "XDG_CONFIG_HOME=" + (dir / "home/config").string(),
                                    "XDG_RUNTIME_DIR=" + dir.string(),
                                    "COMPUTERNAME=" + name,
                                    "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    if (const char* xa = std::getenv("XAUTHORITY")) env.push_back("XAUTHORITY=" + std::string(xa));
    return env;
}

// The clips, the library holding them and the settings, as the state file of the app's folder.
bool prepare(App& app, const fs::path& media, const std::string& name, int clips) {
    fs::create_directories(app.dir / "home");
    fs::create_directories(app.dir / "data");
    ::setenv("LOCALAPPDATA", (app.dir / "data").c_str(), 1);
    ruze::model::State st;
    ruze::model::Settings s = ruze::model::default_settings();
    app.port = ruze::test::free_port();
    s.api_port = app.port;
    s.announce_name = name;
    s.output_width = 320;
    s.output_height = 180;
    s.ndi_enabled = false;
    s.qzm_video_codec = "raw";
    st.settings = s;
    ruze::model::Scene scene;
    scene.id = "s1";
    scene.name = "Scene";
    for (const char* n : {"One", "Two", "Three"}) {
        ruze::model::MediaItem m;
        m.id = n;
        m.name = n;
        m.local_path = (media / (std::string(n) + ".mp4")).string();
        m.duration_secs = 20.0;
        m.width = 320;
        m.height = 180;
        m.fps_num = 30;
        m.fps_den = 1;
        st.media.push_back(m);
        scene.media_ids.push_back(n);
    }
    st.scenes.push_back(scene);
    st.active_scene_id = "s1";
    ruze::model::Scene more;
    more.id = "s2";
    more.name = "More";
    for (int i = 0; i < clips; ++i) {
        ruze::model::MediaItem m;
        m.id = "more-" + std::to_string(i);
        m.name = "More " + std::to_string(i);
        m.local_path = (media / "One.mp4").string();
        m.duration_secs = 20.0;
        st.media.push_back(m);
        more.media_ids.push_back(m.id);
    }
    if (clips > 0) st.scenes.push_back(more);
    return ruze::model::save_state(st).ok();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 15;
    const int clips = argc > 2 ? std::atoi(argv[2]) : 0;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "no X display (run under xvfb-run)\n");
        return 1;
    }
    const fs::path work = fs::temp_directory_path() / ("ruze-page-soak-bench-" + std::to_string(::getpid()));
    ruze::test::ScratchDir scratch{work};
    fs::create_directories(work / "media");
    for (const char* n : {"One", "Two", "Three", "Dropped"}) {
        ruze::test::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=20",
                         "-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                         "-preset", "ultrafast", "-c:a", "aac", "-shortest", (work / "media" / (std::string(n) + ".mp4")).string()},
                        work);
    }
    App page, http;
    page.dir = work / "page";
    http.dir = work / "http";
    if (!prepare(page, work / "media", "ruze-soak-page", clips) || !prepare(http, work / "media", "ruze-soak-http", clips))
        return 1;
    if (!page.driver.start(RUZE_DRIVER_PATH, environment(page.dir, "ruze-soak-page"), page.dir / "stderr.txt") ||
        !http.driver.start(RUZE_DRIVER_PATH, environment(http.dir, "ruze-soak-http"), http.dir / "stderr.txt"))
        return 1;
    // Both pages up before the clock starts.
    const fs::path ready = work / "ready.js";
    std::ofstream(ready) << ruze::test::kPageStepWaits << kPrelude << "await until('the cards', () => document.querySelectorAll('.card').length >= 3, 120000); return 'up';";
    for (App* a : {&page, &http}) {
        if (!a->driver.send("ready", ready.string()) || a->driver.read_line("ready", 180s) != "ok up") {
            std::fprintf(stderr, "a page did not show its cards\n");
            return 1;
        }
    }

    std::printf("RSS of the application (its process / with its WebKit helpers), MB, each minute for %d minutes, "
                "%d more clips\n",
                minutes, clips);
    std::printf("  %6s  %-22s %-22s  %s\n", "minute", "page use", "HTTP only (reference)", "page rounds (failed)");
    const auto start = Clock::now();
    auto next_sample = start;
    int round = 0, failed = 0, http_round = 0;
    std::string last_error;
    for (int minute = 0; minute <= minutes;) {
        if (Clock::now() >= next_sample) {
            const Rss p = rss_of(page.driver.pid), h = rss_of(http.driver.pid);
            std::printf("  %6d  %7.0f / %-12.0f %7.0f / %-12.0f  %d (%d)\n", minute, p.self_kb / 1024.0,
                        p.with_helpers_kb / 1024.0, h.self_kb / 1024.0, h.with_helpers_kb / 1024.0, round, failed);
            ++minute;
            next_sample = start + std::chrono::minutes(minute);
            if (minute > minutes) break;
        }
        // One page round, and the reference's requests of the same length meanwhile.
        const fs::path file = work / "round.js";
        std::ofstream(file) << ruze::test::kPageStepWaits << kPrelude
                            << replace_all(replace_all(kRound, "__ROUND__", std::to_string(round)), "__DROP__",
                                           (work / "media" / "Dropped.mp4").string());
        page.driver.send("round", file.string());
        const char* names[] = {"One", "Two", "Three"};
        (void)ruze::test::http_get(http.port, std::string("/start/") + names[http_round++ % 3]);
        (void)ruze::test::http_get(http.port, "/list/scene");
        const std::string answer = page.driver.read_line("round", 180s);
        if (answer.rfind("ok ", 0) != 0) {
            ++failed;
            if (last_error != answer) std::fprintf(stderr, "round %d: %s\n", round, answer.c_str());
            last_error = answer;
            if (answer == "closed") return 1;
        }
        ++round;
        (void)ruze::test::http_get(http.port, "/stop");
    }
    for (App* a : {&page, &http}) {
        ::kill(a->driver.pid, SIGTERM);
        a->driver.wait_exit(60s);
    }
    return 0;
}
