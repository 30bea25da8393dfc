// The real executable under Xvfb, fired from the remote-control port: GET /start/{id} puts the
// clip on the link, where the tests' own receiver gets ffmpeg's pictures of it, and on the NDI
// output, where the stand-in runtime records them; GET /stop brings both back to black.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "model/state_store.h"
#include "qzm_watch.h"
// After gtest and our headers: Xlib defines macros (None, Bool, Status) that clash with their names.
#include "x11_test_support.h"
#include "app_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint32_t kW = 320, kH = 180;
constexpr std::size_t kFrameBytes = std::size_t(kW) * kH * 3 / 2;

using ruze::test::http_get;

std::vector<json> ndi_calls(const fs::path& log) {
    std::vector<json> out;
    for (const auto& l : ruze::test::read_lines(log))
        if (!l.empty()) out.push_back(json::parse(l, nullptr, false));
    return out;
}

using ruze::test::poll_until;

TEST(RemotePlay, StartPutsTheClipOnTheLinkAndTheNdiOutputAndStopBringsBlack) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-display.sh --new";
    const fs::path tmp = fs::temp_directory_path() / ("ruze-remote-play-" + std::to_string(getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp / "home");
    ruze::test::ScratchDir scratch{tmp};
    const fs::path lad = tmp / "localappdata";
    const fs::path log = lad / "dorv-ruze" / "dorv-ruze.log";
    const fs::path ndi_log = tmp / "ndi-calls.jsonl";

    // Ten seconds of a moving pattern with a tone, and ffmpeg's NV12 of it.
    const std::string clip = (tmp / "pattern.mkv").string();
    ruze::test::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=10", "-f",
                     "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10", "-ac", "2", "-pix_fmt", "yuv420p",
                     "-c:v", "libx264", "-bf", "0", "-preset", "ultrafast", "-c:a", "pcm_s16le", clip},
                    tmp);
    const std::string ref_path = (tmp / "ref.nv12").string();
    ruze::test::run({"ffmpeg", "-v", "error", "-y", "-i", clip, "-frames:v", "60", "-f", "rawvideo", "-pix_fmt", "nv12",
                     ref_path},
                    tmp);
    std::string ref;
    {
        std::ifstream in(ref_path, std::ios::binary);
        ref.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_EQ(ref.size(), 60 * kFrameBytes);

    // The library: that clip alone, both outputs small, NDI on, the API on a port of our own.
    const std::string announce = "ruze-remote-" + std::to_string(getpid());
    const std::uint16_t api_port = ruze::test::free_port();
    ::setenv("LOCALAPPDATA", lad.c_str(), 1);
    {
        ruze::model::State st;
        ruze::model::Settings s = ruze::model::default_settings();
        s.announce_name = announce;
        s.output_width = kW;
        s.output_height = kH;
        s.ndi_enabled = true;
        s.api_port = api_port;
        s.qzm_video_codec = "raw";
        st.settings = s;
        ruze::model::MediaItem m;
        m.id = "pattern";
        m.name = "Pattern";
        m.local_path = clip;
        m.duration_secs = 10.0;
        m.width = kW;
        m.height = kH;
        m.fps_num = 30;
        m.fps_den = 1;
        st.media.push_back(m);
        ASSERT_TRUE(ruze::model::save_state(st).ok());
    }

    std::vector<std::string> env = ruze::test::app_environment(tmp, lad, announce);
    env.push_back("NDI_RUNTIME_DIR_V6=" RUZE_NDI_TEST_RUNTIME_DIR);
    env.push_back("NDI_TEST_RUNTIME_LOG=" + ndi_log.string());
    env.push_back("NDI_TEST_RUNTIME_LIGHT=1");
    const pid_t pid = ruze::test::spawn({RUZE_APP_PATH}, env, (tmp / "stderr.txt").string());
    ASSERT_GT(pid, 0);
    ruze::test::Reaper reaper{pid};

    // The program sender's control port, from the link library's line in the log; then the API.
    std::uint16_t ctrl_port = 0;
    ASSERT_TRUE(poll_until([&] { return (ctrl_port = ruze::test::sender_ctrl_port(ruze::test::slurp(log), announce)) != 0; },
                     60s))
        << "no program sender in the log";
    ASSERT_TRUE(poll_until([&] { return http_get(api_port, "/list/scene").size() > 0; }, 30s)) << "no API server";

    qzmpeer::Watcher link(ctrl_port);
    ASSERT_TRUE(link.handshaken);
    // Counted as a receiver once the idle silence comes.
    ASSERT_TRUE(poll_until([&] { return !link.audio().empty(); }, 60s));
    auto is_black = [](const std::vector<std::uint8_t>& f) { return qzmpeer::is_nv12_black(f, kW, kH); };
    auto clip_frames = [&](const std::vector<qzmpeer::Watcher::Item>& items) {
        std::vector<const qzmpeer::Frame*> out;
        for (const auto& it : items)
            if (it.kind == qzmpeer::Watcher::Item::Frame && !is_black(it.frame.bytes)) out.push_back(&it.frame);
        return out;
    };
    auto ndi_pictures = [&](bool black) {
        std::size_t n = 0;
        for (const auto& c : ndi_calls(ndi_log)) n += c.value("call", "") == "video" && c.value("black", !black) == black;
        return n;
    };
    ASSERT_TRUE(poll_until([&] { return ndi_pictures(true) > 0; }, 20s)) << "the NDI output never idled in black";

    EXPECT_EQ(json::parse(http_get(api_port, "/start/pattern"), nullptr, false), json({{"ok", true}}));
    // 1.5 s of the clip by its stamps: a loaded machine may drop frames the link cannot take.
    constexpr std::uint64_t kFrameNs = 33'333'333;
    auto played = [&](const auto& items) {
        const auto f = clip_frames(items);
        return !f.empty() && f.back()->timestamp_ns - f.front()->timestamp_ns >= 44 * kFrameNs;
    };
    ASSERT_TRUE(link.wait_for(played, 30s)) << clip_frames(link.items()).size() << " clip frames on the link";
    ASSERT_TRUE(poll_until([&] { return ndi_pictures(false) >= 10; }, 20s)) << "the NDI output got no pictures of the clip";

    EXPECT_EQ(json::parse(http_get(api_port, "/stop"), nullptr, false), json({{"ok", true}}));
    // The link: the stream ends, then the idle black; the NDI output shows black again.
    auto ended_then_black = [&](const std::vector<qzmpeer::Watcher::Item>& items) {
        bool clip = false, end = false;
        for (const auto& it : items) {
            if (it.kind == qzmpeer::Watcher::Item::End) end = clip;
            else if (!is_black(it.frame.bytes)) clip = true;
            else if (end) return true;
        }
        return false;
    };
    ASSERT_TRUE(link.wait_for(ended_then_black, 60s)) << "no stream end and black after /stop";
    ASSERT_TRUE(poll_until(
        [&] {
            auto calls = ndi_calls(ndi_log);
            for (auto it = calls.rbegin(); it != calls.rend(); ++it)
                if (it->value("call", "") == "video") return it->value("black", false);
            return false;
        },
        60s))
        << "the NDI output did not go back to black";

    // What went over the link was ffmpeg's pictures from the first on, each on the clip's frame
    // grid. A frame the link could not take in time is dropped (the log counts it) and leaves a
    // gap; nothing is lost on the way unless the kernel dropped datagrams for a slow receiver.
    const auto items = link.items();
    const auto frames = clip_frames(items);
    ASSERT_GE(frames.size(), 1u);
    if (link.kernel_drops() == 0) {
        EXPECT_EQ(link.lost(), 0u);
    }
    bool dropped = false;  // logged as the clip ended, before its stream end went out
    for (const auto& l : ruze::test::read_lines(log))
        dropped = dropped || l.find("link behind the clip's frame rate") != std::string::npos;
    if (!dropped && link.kernel_drops() == 0) {
        EXPECT_GE(frames.size(), 45u);
    }
    EXPECT_EQ(std::memcmp(frames[0]->bytes.data(), ref.data(), kFrameBytes), 0) << "frame 0";
    for (std::size_t k = 1; k < frames.size(); ++k) {
        ASSERT_GT(frames[k]->timestamp_ns, frames[k - 1]->timestamp_ns) << "picture " << k;
        const std::uint64_t i = (frames[k]->timestamp_ns - frames[0]->timestamp_ns + kFrameNs / 2) / kFrameNs;
        EXPECT_EQ(frames[k]->timestamp_ns, frames[0]->timestamp_ns + i * kFrameNs) << "frame " << i;
        if (i < 60) {
            EXPECT_EQ(std::memcmp(frames[k]->bytes.data(), ref.data() + i * kFrameBytes, kFrameBytes), 0) << "frame " << i;
        }
    }
    std::size_t sound = 0;
    for (const auto& [seq, call] : link.audio()) {
        bool heard = false;
        for (float v : call.samples) heard = heard || v != 0.0f;
        sound += call.ts >= frames[0]->timestamp_ns && heard;
    }
    EXPECT_GE(sound, 40u) << "the clip's sound did not come along";

    // A close request still ends it cleanly.
    ASSERT_TRUE(ruze::test::request_close("DORV Ruze", 30s)) << "no window to close";
    const auto exited = ruze::test::wait_exit(pid, 30s);
    reaper.pid = 0;
    ASSERT_TRUE(exited) << "the process did not exit after the close request";
    EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0) << "status " << *exited;
}

}  // namespace
