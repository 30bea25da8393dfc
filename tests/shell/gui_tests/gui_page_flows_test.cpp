// The whole application with its real page under Xvfb, driven step by step (page scripts between
// the test's own acts): a click whose release reaches a busy page late, the Bay firing with the
// markers just set by the View's keys and by Manage Clip's, a fire through the HTTP API while the
// View screen is shown, Manage Clip's first painted frame (opened on the clip on air, and picked
// from its filmstrip), and a bit rate typed key by key into Settings while the page is kept busy.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/state_store.h"
// After gtest and our headers: Xlib defines macros (None, Bool, Status) that clash with them.
#include "x11_test_support.h"
#include "app_driver.h"
#include "app_process.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Shared by the steps, after the waits of every page step.
constexpr const char* kPrelude = R"JS(
// What the editor's player is doing, for a step that timed out waiting on it.
const playerState = () => {
  const v = document.querySelector(".editor video");
  return v ? JSON.stringify({ veiled: v.classList.contains("veiled"), paused: v.paused, t: v.currentTime,
    ready: v.readyState, seeking: v.seeking, src: v.src, error: v.error?.message ?? null }) : "no player";
};
const untilPlaying = async (what, fn) => {
  try {
    return await until(what, fn);
  } catch (e) {
    throw new Error(e.message + " " + playerState());
  }
};
const key = (k) => window.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true }));
const ask = (cmd, args = {}) => window.__RUZE__.invoke(cmd, args);
const untilAsked = async (what, cmd, args, fn, ms = 90000) => {
  const end = performance.now() + ms;
  for (;;) {
    const v = await ask(cmd, args).catch(() => undefined);
    if (fn(v)) return v;
    if (performance.now() > end) throw new Error("timed out: " + what + " (" + JSON.stringify(v) + ")");
    await sleep(100);
  }
};
// Stops what is on air, fires the clip from its card in the Bay, and reads the countdown the
// card first shows, where the outputs are in it, and its stored markers.
const refire = async (id) => {
  [...document.querySelectorAll(".bay button")].find((b) => b.textContent.trim() === "■ Stop All").click();
  await until("no card on air", () => !document.querySelector(".card.active"));
  await untilAsked("nothing on air", "get_on_air", {}, (a) => a && a.video == null);
  document.querySelector(`.cell[data-clip-id="${id}"] .picture`).click();
  const countdown = await until("the countdown of " + id,
    () => document.querySelector(`.cell[data-clip-id="${id}"] .card.active .countdown`)?.textContent);
  const air = await untilAsked(id + " on air", "get_on_air", {}, (a) => a?.video?.id === id);
  const stored = await ask("get_media_item", { id });
  return { countdown, position: air.video.position_secs, in: stored.in_marker_secs, out: stored.out_marker_secs };
};
)JS";

// The card of One is pressed through X. The page's thread is held for 800 ms once the card has
// taken the press (longer than the long-press timer), so the release reaches the page late.
constexpr const char* kArmed = R"JS(
await until("the Bay's cards", () => document.querySelectorAll(".card").length === 3);
window.__press = {};
const seen = (e) => (window.__press[e.type] = { stamp: e.timeStamp, handled: performance.now(),
  menu: document.querySelector(".menu") !== null });
window.addEventListener("pointerdown", (e) => {
  seen(e);
  const t = performance.now();
  while (performance.now() - t < 800) {}
}, { once: true });
window.addEventListener("pointerup", seen, { capture: true, once: true });
const r = document.querySelector('.cell[data-clip-id="one"] .picture').getBoundingClientRect();
return JSON.stringify({ x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) });
)JS";

// The click fired One, and no menu is left open. A menu still open 3 s after the release was
// handled (it closes as the release is handled) means the click was taken for a long press.
constexpr const char* kPressed = R"JS(
const end = performance.now() + 90000;
let air = null;
for (;;) {
  air = await ask("get_on_air").catch(() => null);
  if (air?.video?.id === "one") break;
  const up = window.__press.pointerup;
  if (up && performance.now() - up.handled > 3000 && document.querySelector(".menu")) break;
  if (performance.now() > end) throw new Error("timed out: One on air " + JSON.stringify(window.__press));
  await sleep(100);
}
return JSON.stringify({ ...window.__press, fired: air?.video?.id === "one", menu: document.querySelector(".menu") !== null });
)JS";

// The View on One (on air): its preview moved to 30 s, i; to 50 s, o. Then One fired again from
// the Bay at once.
constexpr const char* kViewMarks = R"JS(
key("v");
await until("the View naming One", () => document.querySelector(".view .name")?.textContent === "One");
await untilAsked("the preview holding One", "get_preview_clip", {}, (id) => id === "one");
// The player refuses a seek while it is still opening the file.
const seekTo = async (secs) => {
  for (const end = performance.now() + 90000; ; await sleep(200)) {
    if (await ask("seek_media", { secs }).then(() => true, () => false)) return;
    if (performance.now() > end) throw new Error("timed out: the preview seeking to " + secs);
  }
};
for (const [secs, k, field] of [[30, "i", "in_marker_secs"], [50, "o", "out_marker_secs"]]) {
  await seekTo(secs);
  // Near it: the player may land on a key frame before it.
  await untilAsked("the preview at " + secs, "get_playback_position", {}, (p) => p >= secs - 9 && p < secs + 8);
  key(k);
  await untilAsked("the marker " + k + " stored", "get_media_item", { id: "one" }, (m) => m?.[field] >= secs - 9);
}
key("m");
await until("the Bay", () => document.querySelectorAll(".card").length === 3);
return JSON.stringify(await refire("one"));
)JS";

// Manage Clip (open on Red then green): its player moved to 40 s, i; to 55 s, o. Then the clip
// fired again from the Bay at once.
constexpr const char* kEditorMarks = R"JS(
const v = document.querySelector(".editor video");
for (const [secs, k, field] of [[40, "i", "in_marker_secs"], [55, "o", "out_marker_secs"]]) {
  v.currentTime = secs;
  await untilPlaying("the editor at " + secs, () => !v.seeking && v.currentTime >= secs - 9 && v.currentTime < secs + 8);
  await sleep(300);
  key(k);
  await untilAsked("the marker " + k + " stored", "get_media_item", { id: "rg" }, (m) => m?.[field] >= secs - 9);
}
key("Escape");
await until("the editor closed", () => !document.querySelector(".editor"));
return JSON.stringify(await refire("rg"));
)JS";

// The frame watch of the page tests (ui/tests/browser/frame-watch.js, put in front of this step)
// records the editor's frames from here on.
constexpr const char* kReady = R"JS(
await until("the Bay's cards", () => document.querySelectorAll(".card").length === 3);
key("v");
await until("the View screen", () => document.querySelector(".view"));
return "ready";
)JS";

// After the test's GET /start/two: the View names and loads the clip; after its end it says so.
constexpr const char* kFollowed = R"JS(
const name = () => document.querySelector(".view .name")?.textContent ?? null;
await until("the View naming Two", () => name() === "Two");
await untilAsked("the preview holding Two", "get_preview_clip", {}, (id) => id === "two");
await until("the end of Two", () => name() === "", 120000);
await until("the end told", () => document.querySelector(".view .notice")?.textContent.includes('"Two" ended'));
key("i");
await until("the refusal", () => document.querySelector(".view .notice")?.textContent.includes("No clip on air"));
await sleep(300);
key("m");
await until("the Bay", () => document.querySelectorAll(".card").length === 3);
await sleep(300);
const stored = await ask("get_media_item", { id: "two" });
return JSON.stringify({
  markers: stored?.in_marker_secs ?? null,
  panel: document.querySelectorAll(".messages-layer").length,
  onAir: document.querySelectorAll(".card.active").length,
});
)JS";

// After the test's GET /start/rg: Manage Clip opens on the clip on air, the red-then-green clip
// (in marker at 3 s), on a page kept busy (300 ms of every 400) while it opens. The clip's end on
// the outputs would take it from the editor: it stays on air for a minute.
constexpr const char* kEditor = R"JS(
await until("Red then green on air", () => document.querySelector('.cell[data-clip-id="rg"] .card.active'), 120000);
window.__frames = [];
const busy = setInterval(() => {
  const t = performance.now();
  while (performance.now() - t < 300) {}
}, 400);
document.querySelector('button[data-tip="Toggle Media Preview"]').click();
await until("the editor on Red then green", () => document.querySelector(".editor video")?.src.includes("rg.mp4"));
await untilPlaying("the clip playing past 4 s", () => {
  const v = document.querySelector(".editor video:not(.veiled)");
  return v && !v.paused && v.currentTime > 4;
});
clearInterval(busy);
// Seventeen seconds of the green part, for the screenshots taken meanwhile (on a loaded machine
// one takes seconds).
await until("the clip at 20 s", () => document.querySelector(".editor video").currentTime > 20, 180000);
const r = document.querySelector(".editor video").getBoundingClientRect();
return JSON.stringify({ frames: window.__frames, x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) });
)JS";

// The filmstrip: another clip, then the red-then-green one again, which opens on its in marker.
constexpr const char* kPicked = R"JS(
const card = (name) => until("the filmstrip's " + name, () =>
  [...document.querySelectorAll(".editor .filmstrip [data-tip]")].find((e) => e.getAttribute("data-tip") === name));
(await card("One")).click();
await until("One shown", () => document.querySelector(".editor video:not(.veiled)")?.src.includes("one.mp4"));
window.__frames = [];
(await card("Red then green")).click();
await untilPlaying("the clip playing past 4 s", () => {
  const v = document.querySelector(".editor video:not(.veiled)");
  return v && !v.paused && v.currentTime > 4 && v.src.includes("rg.mp4");
});
return JSON.stringify({ frames: window.__frames });
)JS";

// Opens Settings and puts the focus into Bitrate, its text selected; then keeps the page busy
// (450 ms of every 500) until the next step.
constexpr const char* kSettings = R"JS(
key("Escape");
await sleep(200);
document.querySelector('button[data-tip="Settings"]').click();
const field = await until("Bitrate", () => document.querySelector('input[aria-label="Bitrate"]'));
await until("the loaded form", () => document.querySelector("fieldset:not([disabled])"));
field.focus();
field.select();
window.__busy = setInterval(() => {
  const t = performance.now();
  while (performance.now() - t < 450) {}
}, 500);
return "focused";
)JS";

constexpr const char* kSaved = R"JS(
await sleep(4000);
document.querySelector('input[aria-label="Bitrate"]').blur();
await sleep(2000);
clearInterval(window.__busy);
return JSON.stringify((await ask("get_settings")).qzm_bitrate_kbps);
)JS";

std::string step(ruze::test::DriverApp& app, const fs::path& dir, const std::string& name, const std::string& body,
                 const std::string& before = "") {
    const fs::path file = dir / (name + ".js");
    std::ofstream(file) << ruze::test::kPageStepWaits << kPrelude << before << body;
    if (!app.send(name, file.string())) return "write failed";
    return app.read_line(name, std::chrono::seconds(240));
}

using ruze::test::step_result;

std::size_t count_lines(const fs::path& log, const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : ruze::test::read_lines(log)) n += l.find(text) != std::string::npos;
    return n;
}

// The red, green and blue of one pixel of the screen.
std::array<int, 3> screen_pixel(const fs::path& shot, int x, int y, const fs::path& tmp) {
    const std::string px = ruze::test::run(
        {"convert", shot.string(), "-format",
         "%[fx:round(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.r)],%[fx:round(255*p{" + std::to_string(x) +
             "," + std::to_string(y) + "}.g)],%[fx:round(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.b)]",
         "info:"},
        tmp);
    std::array<int, 3> rgb{-1, -1, -1};
    std::sscanf(px.c_str(), "%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]);
    return rgb;
}

// The page's own record of the editor's frames: the first shown is the in marker's (3 s, green),
// and so is every later one, where the page may read their colours (the app's page may not read
// pixels of the local API's files: the screen says then). True when the colours were read.
bool first_frames_green(const json& frames, const std::string& what) {
    std::vector<json> shown;
    for (const auto& fr : frames)
        if (fr["visible"] == true) shown.push_back(fr);
    if (frames.empty()) return false;
    EXPECT_FALSE(shown.empty()) << what << ": " << frames;
    if (shown.empty()) return false;
    EXPECT_GE(shown.front()["t"].get<double>(), 3.0 - 0.04) << what << ": " << frames;
    bool colours = true;
    for (const auto& fr : shown) {
        if (!fr["rgb"].is_array()) {
            colours = false;
            continue;
        }
        EXPECT_GT(fr["rgb"][1].get<int>(), 200) << what << ", shown: " << fr;
    }
    return colours;
}

// A fire from the Bay right after a marker change: the outputs start at the new in marker and the
// card counts down the new in..out span (it only counts down from there; the old span is longer).
void fired_with_new_markers(const std::string& answer, const std::string& what) {
    const json r = step_result(answer);
    ASSERT_TRUE(r.is_object()) << what << ": " << answer;
    ASSERT_TRUE(r["in"].is_number() && r["out"].is_number()) << what << ": " << r;
    const double in = r["in"].get<double>(), out = r["out"].get<double>();
    EXPECT_GT(out, in) << what << ": " << r;
    EXPECT_GE(r["position"].get<double>(), in - 0.05) << what << ": the fire did not start at the in marker: " << r;
    int mm = -1, ss = -1;
    std::sscanf(r["countdown"].get<std::string>().c_str(), "%d:%d", &mm, &ss);
    EXPECT_GE(mm, 0) << what << ": " << r;
    EXPECT_LE(mm * 60 + ss, out - in) << what << ": the card counts down an old length: " << r;
}

TEST(PageFlows, ApiFireWhileViewShownEditorFirstFrameAndABitRateTypedOnABusyPage) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-display.sh --new";
    ruze::test::ScratchDir scratch{fs::temp_directory_path() / ("ruze-page-flows-" + std::to_string(getpid()))};
    const fs::path tmp = scratch.dir;
    fs::remove_all(tmp);
    fs::create_directories(tmp / "home");
    const fs::path lad = tmp / "localappdata";
    const fs::path log = lad / "dorv-ruze" / "dorv-ruze.log";
    ::setenv("LOCALAPPDATA", lad.c_str(), 1);

    auto ff = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
        ruze::test::run(args, tmp);
    };
    const std::string one = (tmp / "one.mp4").string(), two = (tmp / "two.mp4").string(), rg = (tmp / "rg.mp4").string();
    ff({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=60", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
        "ultrafast", one});
    // Long enough to be seen on air by a step on a loaded machine before it ends.
    ff({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=10", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
        "ultrafast", two});
    ff({"-f", "lavfi", "-i", "color=red:size=320x180:rate=30:duration=3", "-f", "lavfi", "-i",
        "color=0x00ff00:size=320x180:rate=30:duration=60", "-filter_complex", "[0][1]concat=n=2:v=1[v]", "-map", "[v]",
        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "60", "-preset", "ultrafast", rg});

    const std::uint16_t api_port = ruze::test::free_port();
    {
        ruze::model::State st;
        ruze::model::Settings s = ruze::model::default_settings();
        s.api_port = api_port;
        s.output_width = 320;
        s.output_height = 180;
        s.qzm_video_codec = "h264";
        s.qzm_bitrate_kbps = 8000;
        st.settings = s;
        auto clip = [](const std::string& id, const std::string& name, const std::string& path, double secs) {
            ruze::model::MediaItem m;
            m.id = id;
            m.name = name;
            m.local_path = path;
            m.duration_secs = secs;
            m.width = 320;
            m.height = 180;
            m.fps_num = 30;
            m.fps_den = 1;
            return m;
        };
        st.media.push_back(clip("one", "One", one, 60.0));
        // A stale copy of it in the Bay would send this start with its next fire.
        st.media.back().in_marker_secs = 1.0;
        st.media.push_back(clip("two", "Two", two, 10.0));
        st.media.push_back(clip("rg", "Red then green", rg, 63.0));
        st.media.back().in_marker_secs = 3.0;
        ruze::model::Scene scene;
        scene.id = "s1";
        scene.name = "Scene";
        scene.media_ids = {"one", "two", "rg"};
        st.scenes.push_back(scene);
        st.active_scene_id = "s1";
        ASSERT_TRUE(ruze::model::save_state(st).ok());
    }

    std::vector<std::string> env = ruze::test::app_environment(tmp, lad, "ruze-flows-test");
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    ruze::test::DriverApp app;
    ASSERT_TRUE(app.start(RUZE_SCRIPT_DRIVER_PATH, env, tmp / "stderr.txt"));

    // A click made through X while the page is held busy between its press and its release:
    // judged by the events' own times, a click (One fires) and no long press. The X calls' own
    // span bounds the real gap from above; a machine that stalled them past the long-press time
    // made a real long press, so the verdict holds only for a span known short.
    const std::string armed = step(app, tmp, "armed", kArmed);
    const json at = step_result(armed);
    ASSERT_TRUE(at.is_object()) << armed << ruze::test::slurp(tmp / "stderr.txt");
    const std::string x = std::to_string(at["x"].get<int>()), y = std::to_string(at["y"].get<int>());
    ruze::test::run({"xdotool", "mousemove", x, y}, tmp);
    const auto pressed_from = std::chrono::steady_clock::now();
    ruze::test::run({"xdotool", "mousedown", "1", "sleep", "0.05", "mouseup", "1"}, tmp);
    const double span_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed_from).count();
    const std::string pressed = step(app, tmp, "pressed", kPressed);
    const json pr = step_result(pressed);
    ASSERT_TRUE(pr.is_object() && pr["pointerdown"].is_object() && pr["pointerup"].is_object()) << pressed;
    const double down = pr["pointerdown"]["stamp"].get<double>();
    // The release was handled after the busy spell, yet stamped when it happened. The spell is
    // timed from the press's handling: its timeStamp comes from another clock and may read later.
    EXPECT_GE(pr["pointerup"]["handled"].get<double>() - pr["pointerdown"]["handled"].get<double>(), 800.0) << pressed;
    if (span_ms < 450) {
        EXPECT_LT(pr["pointerup"]["stamp"].get<double>() - down, span_ms + 20) << "the release's timeStamp is not its own time: " << pressed;
        EXPECT_TRUE(pr["fired"].get<bool>()) << "a late release turned the click into a long press: " << pressed;
        EXPECT_FALSE(pr["menu"].get<bool>()) << pressed;
    } else {
        std::printf("the X calls took %.0f ms: no verdict on the press (%s)\n", span_ms, pressed.c_str());
    }

    // The View's i and o on One (on air), then One fired again from the Bay.
    fired_with_new_markers(step(app, tmp, "viewMarks", kViewMarks), "after the View's keys");

    // A fire through the HTTP API while the View screen is shown; then that clip's end.
    std::string watch = ruze::test::slurp(RUZE_FRAME_WATCH_JS);
    watch = watch.substr(watch.find("function watchVideoFrames"));
    ASSERT_EQ(step(app, tmp, "ready", kReady, "if (!window.__frames) (" + watch + ")();\n"), "ok ready") << ruze::test::slurp(tmp / "stderr.txt");
    ASSERT_TRUE(ruze::test::poll_until([&] { return ruze::test::http_get(api_port, "/list/scene").size() > 0; }, 60s));
    EXPECT_EQ(json::parse(ruze::test::http_get(api_port, "/start/two"), nullptr, false), json({{"ok", true}}));
    const std::string followed = step(app, tmp, "followed", kFollowed);
    const json f = step_result(followed);
    ASSERT_TRUE(f.is_object()) << followed;
    EXPECT_TRUE(f["markers"].is_null()) << "a marker was stored after the clip ended";
    EXPECT_EQ(f["panel"], 0) << "the refusal holds the Messages panel over the grid";
    EXPECT_EQ(f["onAir"], 0) << "a card is still marked on air after the end";

    // Manage Clip opened on the clip on air: the first picture it shows is the in marker's frame
    // (green), never frame 0 (red); on screen, once the picture's centre turned green it never
    // shows red or black (the picture area's own background) again.
    EXPECT_EQ(json::parse(ruze::test::http_get(api_port, "/start/rg"), nullptr, false), json({{"ok", true}}));
    std::atomic<bool> editing{true};
    std::vector<fs::path> shots;
    std::thread shooter([&] {
        for (int i = 0; editing && i < 400; ++i) {
            const fs::path shot = tmp / ("shot-" + std::to_string(i) + ".png");
            ruze::test::run({"timeout", "30", "import", "-window", "root", shot.string()}, tmp);
            if (fs::exists(shot)) shots.push_back(shot);
        }
    });
    const std::string edited = step(app, tmp, "editor", kEditor);
    editing = false;
    shooter.join();
    const json e = step_result(edited);
    ASSERT_TRUE(e.is_object()) << edited;
    const bool colours = first_frames_green(e["frames"], "opened on the clip");
    int green = 0;
    for (const auto& shot : shots) {
        const auto [r, g, b] = screen_pixel(shot, e["x"].get<int>(), e["y"].get<int>(), tmp);
        EXPECT_FALSE(r > 200 && g < 80) << "frame 0 on screen in " << shot;
        if (green > 0) {
            EXPECT_FALSE(r < 40 && g < 40 && b < 40) << "black after the first picture in " << shot;
        }
        green += g > 200 && r < 80;
    }
    if (!colours) {
        EXPECT_GT(green, 0) << "the in marker's frame never showed on screen (" << shots.size() << " screenshots)";
    }
    for (const auto& shot : shots) fs::remove(shot);

    // Picked again from the filmstrip after another clip: the in marker's frame first again.
    const std::string picked = step(app, tmp, "picked", kPicked);
    const json p = step_result(picked);
    ASSERT_TRUE(p.is_object()) << picked;
    first_frames_green(p["frames"], "picked from the filmstrip");

    // Manage Clip's i and o on Red then green, then the clip fired again from the Bay.
    fired_with_new_markers(step(app, tmp, "editorMarks", kEditorMarks), "after Manage Clip's keys");

    // Settings on a busy page: "10000" typed key by key, 700 ms apart, is stored whole, and the
    // link is reconfigured once (a stored prefix would reconfigure it again).
    ASSERT_EQ(step(app, tmp, "settings", kSettings), "ok focused");
    const std::size_t reconfigured = count_lines(log, "[QZM] reconfigured");
    // Keys go where the pointer is (no window manager): over the window, which takes the focus.
    ruze::test::run({"xdotool", "mousemove", "640", "400"}, tmp);
    ruze::test::run({"xdotool", "search", "--name", "^DORV Ruze$", "windowfocus"}, tmp);
    ruze::test::run({"xdotool", "type", "--delay", "700", "10000"}, tmp);
    const std::string saved = step(app, tmp, "saved", kSaved);
    EXPECT_EQ(step_result(saved), json(10000)) << saved;
    EXPECT_TRUE(ruze::test::poll_until([&] { return count_lines(log, "[QZM] reconfigured") == reconfigured + 1; }, 60s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count_lines(log, "[QZM] reconfigured"), reconfigured + 1);

    ASSERT_TRUE(ruze::test::request_close("DORV Ruze", 30s));
    EXPECT_EQ(app.wait_exit(60s), 0);
}

}  // namespace
