// The NDI worker and its two runs against the stand-in runtime, with real ffmpeg on small
// lavfi-made clips. Pictures carry their frame number in the red channel (4 per frame) and the
// sound is a constant 0.5 left, 0.25 right, so order, drops, seeks, levels and the planar
// layout all show in the runtime's log.
#include <atomic>
#include <iterator>
#include <sstream>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/process.h"
#include "ndi_test_support.h"
#include "output/ndi_worker.h"

namespace ruze::output {
namespace {

using namespace testing;

constexpr std::uint32_t kW = 64, kH = 36;

fs::path g_dir;
fs::path g_log_path;
std::string g_red, g_green, g_tone, g_long_tone;

class WorkerTest : public ::testing::Test, public WorkerHarness {
public:
    WorkerTest() : WorkerHarness(g_log_path, "Ruze Test", kW, kH) {}
    static void SetUpTestSuite() {
        g_dir = unique_temp_dir("output-worker");
        g_log_path = use_test_runtime(g_dir);
        g_red = (g_dir / "red.mkv").string();
        g_green = (g_dir / "green.mkv").string();
        g_tone = (g_dir / "tone.wav").string();
        g_long_tone = (g_dir / "long-tone.wav").string();
        make_media({"-f", "lavfi", "-i",
                    "color=c=black:s=64x36:r=25:d=2,format=gbrp,geq=r=mod(N*4\\,256):g=0:b=0", "-f", "lavfi", "-i",
                    "aevalsrc=exprs=0.5|0.25:s=48000:d=2", "-c:v", "ffv1", "-pix_fmt", "bgr0", "-c:a", "pcm_f32le",
                    g_red});
        make_media({"-f", "lavfi", "-i", "color=c=black:s=32x18:r=30:d=3,format=gbrp,geq=r=0:g=200:b=0", "-f", "lavfi", "-i",
                    "aevalsrc=exprs=0.1|0.1:s=48000:d=3", "-c:v", "ffv1", "-pix_fmt", "bgr0", "-c:a", "pcm_f32le",
                    g_green});
        make_media({"-f", "lavfi", "-i", "aevalsrc=exprs=0.5|0.25:s=44100:d=1", "-c:a", "pcm_s16le", g_tone});
        make_media({"-f", "lavfi", "-i", "aevalsrc=exprs=0.5|0.25:s=48000:d=60", "-c:a", "pcm_s16le", g_long_tone});
    }
    static void TearDownTestSuite() { fs::remove_all(g_dir); }

protected:
    void SetUp() override { log.clear(); }
    void TearDown() override { stop_worker(); }

    NdiCommand::Play play(const std::string& path, const std::string& id) {
        NdiCommand::Play p;
        p.path = path;
        p.clip_id = id;
        return p;
    }

    // The clip pictures (the 64x36 frames at the clip's rate) in the order the runtime got them.
    std::vector<json> clip_frames(const std::vector<json>& calls, int rate_n = 25) {
        std::vector<json> out;
        for (auto& c : calls)
            if (c["call"] == "video" && c["n"] == rate_n) out.push_back(c);
        return out;
    }
    static int red(const json& frame) { return frame["center"][2].get<int>(); }
    // The clip's pictures once each: a picture not decoded in time (a loaded machine) leaves the
    // one before it on the output, sent again in its slot, and that repeat is left out here.
    static std::vector<json> pictures(const std::vector<json>& frames) {
        std::vector<json> out;
        for (auto& f : frames)
            if (out.empty() || f["sum"] != out.back()["sum"]) out.push_back(f);
        return out;
    }
};

TEST_F(WorkerTest, IdleIsBlackAtThirtyAndSilenceAndTheSourceGoesWithTheChannel) {
    start_worker();
    ASSERT_TRUE(log.wait_for([](auto& c) { return count_call(c, "video") >= 15; }));
    stop_worker();
    auto calls = log.all();
    ASSERT_EQ(calls.front()["call"], "initialize");
    EXPECT_EQ(calls[1]["call"], "send_create");
    EXPECT_EQ(calls[1]["name"], "Ruze Test");
    EXPECT_TRUE(calls[1]["groups"].is_null());
    EXPECT_EQ(calls[1]["clock_video"], true);
    EXPECT_EQ(calls[1]["clock_audio"], false);

    std::vector<json> video, audio;
    for (auto& c : calls) (c["call"] == "video" ? video : audio).push_back(c);
    for (auto& v : video) {
        EXPECT_EQ(v["w"], kW);
        EXPECT_EQ(v["h"], kH);
        EXPECT_EQ(v["fourcc"], "BGRA");
        EXPECT_EQ(v["n"], 30);
        EXPECT_EQ(v["d"], 1);
        EXPECT_EQ(v["stride"], kW * 4);
        EXPECT_EQ(v["format"], 1);
        EXPECT_NEAR(v["aspect"].get<double>(), 64.0 / 36.0, 1e-6);
        EXPECT_EQ(v["black"], true);
    }
    // Paced at 30 a second by the runtime's clock (never faster; a loaded machine may be slower),
    // one silent frame per picture.
    const double span = (video.back()["t"].get<double>() - video[1]["t"].get<double>()) / 1e9;
    EXPECT_GT(span / (video.size() - 2), 0.9 / 30);
    std::size_t silent = 0;
    for (auto& a : audio)
        if (a["call"] == "audio") {
            ++silent;
            EXPECT_EQ(a["samples"], 1600);
            EXPECT_EQ(a["planes"][0]["peak"], 0);
        }
    EXPECT_GE(silent + 1, video.size());
    // Shut down: flush with an empty frame, destroy the source, release the runtime.
    const auto n = calls.size();
    EXPECT_EQ(calls[n - 3]["call"], "video_async");
    EXPECT_EQ(calls[n - 3]["has_data"], false);
    EXPECT_EQ(calls[n - 2]["call"], "send_destroy");
    EXPECT_EQ(calls[n - 1]["call"], "destroy");
}

TEST_F(WorkerTest, AFiredClipPlaysInOrderAtItsOwnRateWithPlanarSoundThenEnds) {
    start_worker();
    auto p = play(g_red, "red");
    p.frame_rate = FrameRate{25, 1};
    send({p});
    ASSERT_TRUE(log.wait_for([&](auto&) { return !host.payloads("ndi-clip-ended").empty(); }));
    auto calls = log.all();
    auto frames = clip_frames(calls);
    auto shown = pictures(frames);
    ASSERT_EQ(shown.size(), 50u);
    for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(red(shown[i]), static_cast<int>(4 * i)) << i;
    for (auto& f : frames) {
        EXPECT_EQ(f["stride"], kW * 4);
        EXPECT_EQ(f["w"], kW);
    }
    // Clocked at the clip's 25 a second, not the idle 30 (a loaded machine may be slower).
    const double span = (frames.back()["t"].get<double>() - frames.front()["t"].get<double>()) / 1e9;
    EXPECT_GT(span / static_cast<double>(frames.size() - 1), 0.037);

    std::size_t sound = 0;
    for (auto& c : calls) {
        if (c["call"] != "audio" || c["planes"][0]["peak"] == 0) continue;
        ++sound;
        EXPECT_EQ(c["fourcc"], "FLTp");
        EXPECT_EQ(c["samples"], 1600);
        EXPECT_EQ(c["channels"], 2);
        EXPECT_EQ(c["rate"], 48000);
        EXPECT_EQ(c["stride"], 6400);
        EXPECT_NEAR(c["planes"][0]["mean"].get<double>(), 0.5, 1e-6);
        EXPECT_NEAR(c["planes"][1]["mean"].get<double>(), 0.25, 1e-6);
    }
    // 2 s of sound is 60 chunks. The sound reader runs at real-time speed beside the picture and
    // ends with it, so a loaded machine that started it late cuts its last chunks.
    EXPECT_GE(sound, 1u);
    EXPECT_LE(sound, 60u);
    EXPECT_EQ(host.payloads("ndi-clip-ended"), std::vector<std::string>{"\"red\""});
    auto levels = host.payloads("ndi-audio-level");
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels.front(), "0.5");
    EXPECT_EQ(levels.back(), "0");
    // Both readers are gone and reaped.
    EXPECT_EQ(core::live_tool_process_count(), 0u);
    EXPECT_TRUE(child_pids().empty());
}

TEST_F(WorkerTest, VolumeOutPointAndProbedRate) {
    {
        std::lock_guard lock(volumes->mutex);
        volumes->value["red"] = 0.5;
    }
    start_worker();
    auto p = play(g_red, "red");  // no frame rate given: ffprobe finds 25/1
    p.start_secs = 0.4;
    p.end_secs = 1.0;  // (1.0 - 0.4) x 25 = 15 frames
    send({p});
    ASSERT_TRUE(log.wait_for([&](auto&) { return !host.payloads("ndi-clip-ended").empty(); }));
    auto calls = log.all();
    auto frames = pictures(clip_frames(calls));
    ASSERT_EQ(frames.size(), 15u);
    EXPECT_EQ(red(frames.front()), 40);  // frame 10 is at 0.4 s
    for (auto& c : calls)
        if (c["call"] == "audio" && c["planes"][0]["peak"] != 0) {
            EXPECT_NEAR(c["planes"][0]["mean"].get<double>(), 0.25, 1e-6);
            EXPECT_NEAR(c["planes"][1]["mean"].get<double>(), 0.125, 1e-6);
        }
    for (auto& l : host.payloads("ndi-audio-level")) EXPECT_TRUE(l == "0.25" || l == "0") << l;
}

TEST_F(WorkerTest, PauseHoldsTheLastPictureWithoutSoundAndStopReturnsToIdle) {
    start_worker();
    auto p = play(g_red, "red");
    p.frame_rate = FrameRate{25, 1};
    send({p});
    ASSERT_TRUE(log.wait_for([&](auto& c) { return clip_frames(c).size() >= 10; }));
    send({NdiCommand::Pause{}});
    ASSERT_TRUE(log.wait_for([](auto& c) {
        std::size_t held = 0;
        for (auto& v : c) held += v["call"] == "video" && v["n"] == 30 && v["black"] == false;
        return held >= 10;
    }));
    auto calls = log.all();
    const auto frames = clip_frames(calls);
    const json last = frames.back();
    std::size_t after = 0;
    bool held = false;  // from the first held picture on; the sound sent with the last clip frame comes before it
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i]["call"] == "video" && calls[i]["n"] == 30 && calls[i]["black"] == false) held = true;
        if (!held) continue;
        if (calls[i]["call"] == "video") {
            EXPECT_EQ(calls[i]["sum"], last["sum"]);  // the held picture, at 30/1
            ++after;
        } else {
            EXPECT_NE(calls[i]["call"], "audio");  // no sound while paused
        }
    }
    EXPECT_GE(after, 10u);
    EXPECT_EQ(host.payloads("ndi-audio-level").back(), "0");

    log.clear();
    send({NdiCommand::Stop{}});
    ASSERT_TRUE(log.wait_for([](auto& c) {
        std::size_t black = 0;
        for (auto& v : c) black += v["call"] == "video" && v["black"] == true;
        return black >= 5;
    }));
    EXPECT_TRUE(host.payloads("ndi-clip-ended").empty());
    EXPECT_TRUE(child_pids().empty());
}

TEST_F(WorkerTest, StopWhilePlayingSendsTheSilenceBurstAndEndsBothReaders) {
    start_worker();
    auto p = play(g_red, "red");
    p.frame_rate = FrameRate{25, 1};
    send({p});
    ASSERT_TRUE(log.wait_for([&](auto& c) { return clip_frames(c).size() >= 5; }));
    ASSERT_EQ(live_clip_decoders(), 2u);  // pictures and sound, in process
    EXPECT_EQ(core::live_tool_process_count(), 0u);
    // The worker paces raised where allowed, and its two decoders run raised with it (as the
    // link's decoder does), so that a busy machine doesn't starve the clip's pictures.
    const std::size_t raised = raised_threads();
    EXPECT_TRUE(raised == 0 || raised == 3) << raised;
    log.clear();
    send({NdiCommand::Stop{}});
    ASSERT_TRUE(log.wait_for([](auto& c) {
        for (auto& v : c)
            if (v["call"] == "video" && v["black"] == true) return true;
        return false;
    }));
    auto calls = log.all();
    // 16 silent frames at once, before the idle picture returns.
    std::size_t silent_before_black = 0;
    for (auto& c : calls) {
        if (c["call"] == "video" && c["black"] == true) break;
        silent_before_black += c["call"] == "audio" && c["planes"][0]["peak"] == 0;
    }
    EXPECT_GE(silent_before_black, 16u);
    EXPECT_TRUE(wait_for_clip_decoders(std::chrono::seconds(60)));
    EXPECT_TRUE(child_pids().empty());
    EXPECT_EQ(host.payloads("ndi-audio-level").back(), "0");
}

TEST_F(WorkerTest, LoopingClipStartsAgainAtItsInPointUnlessTheLoopTableSaysNo) {
    start_worker();
    auto p = play(g_red, "red");
    p.frame_rate = FrameRate{25, 1};
    p.start_secs = 1.6;     // frame 40
    p.in_point_secs = 0.4;  // frame 10
    p.loop_mode = true;
    send({p});
    ASSERT_TRUE(log.wait_for([&](auto& c) { return pictures(clip_frames(c)).size() >= 14; }));
    auto frames = pictures(clip_frames(log.all()));
    EXPECT_EQ(red(frames[0]), 160);
    EXPECT_EQ(red(frames[9]), 196);
    EXPECT_EQ(red(frames[10]), 40);  // the second pass starts at the in point
    EXPECT_TRUE(host.payloads("ndi-clip-ended").empty());
    {
        std::lock_guard lock(loops->mutex);
        loops->value["red"] = false;  // a live loop-mode change
    }
    ASSERT_TRUE(log.wait_for([&](auto&) { return !host.payloads("ndi-clip-ended").empty(); }));
}

TEST_F(WorkerTest, ANewPlayReplacesTheClipAndABurstStartsOnlyTheLast) {
    start_worker();
    auto red_play = play(g_red, "red");
    red_play.frame_rate = FrameRate{25, 1};
    send({red_play});
    ASSERT_TRUE(log.wait_for([&](auto& c) { return clip_frames(c).size() >= 5; }));
    auto green = play(g_green, "green");
    send({green});  // probed: 30/1
    ASSERT_TRUE(log.wait_for([&](auto& c) {
        for (auto& v : c)
            if (v["call"] == "video" && v["center"][1] == 200) return true;
        return false;
    }));
    send({NdiCommand::Stop{}});
    EXPECT_TRUE(wait_for_clip_decoders(std::chrono::seconds(60)));  // the red pass ended too

    // While idle: two fires and a pause queued at once play the second, the pause is dropped;
    // a fire followed by a stop plays nothing.
    stop_worker();
    channel = std::make_shared<NdiCommandChannel>();
    send({red_play});
    send({green});
    send({NdiCommand::Pause{}});
    log.clear();
    start_worker();
    ASSERT_TRUE(log.wait_for([&](auto& c) {
        std::size_t g = 0;
        for (auto& v : c) g += v["call"] == "video" && v["center"][1] == 200;
        return g >= 5;
    }));
    EXPECT_TRUE(clip_frames(log.all()).empty());
}

TEST_F(WorkerTest, AudioOnlyClipPlaysOverBlackOnTheTickAndEnds) {
    start_worker();
    auto p = play(g_tone, "tone");
    p.audio_only = true;
    send({p});
    ASSERT_TRUE(log.wait_for([&](auto&) { return !host.payloads("ndi-clip-ended").empty(); }));
    auto calls = log.all();
    std::size_t sound = 0;
    for (auto& c : calls) {
        if (c["call"] == "video") {
            EXPECT_EQ(c["black"], true);
        }
        if (c["call"] == "audio" && c["planes"][0]["peak"] != 0) {
            ++sound;
            EXPECT_NEAR(c["planes"][0]["mean"].get<double>(), 0.5, 1e-3);
            EXPECT_NEAR(c["planes"][1]["mean"].get<double>(), 0.25, 1e-3);
        }
    }
    EXPECT_GE(sound, 28u);  // 1 s is 30 chunks; the last partial one is dropped
    auto levels = host.payloads("ndi-audio-clip-level");
    ASSERT_GE(levels.size(), 2u);
    EXPECT_NEAR(std::stod(levels.front()), 0.5, 1e-3);
    EXPECT_EQ(levels.back(), "0");
    EXPECT_TRUE(child_pids().empty());
}

TEST_F(WorkerTest, AudioOnlyLiveEndEndsItEarly) {
    start_worker();
    auto p = play(g_long_tone, "tone");
    p.audio_only = true;
    send({p});
    ASSERT_TRUE(log.wait_for([&](auto&) { return !host.payloads("ndi-audio-clip-level").empty(); }));
    EXPECT_EQ(core::live_tool_process_count(), 0u);  // decoded in process
    EXPECT_EQ(live_clip_decoders(), 1u);
    send({NdiCommand::SetEnd{0.2}});
    ASSERT_TRUE(log.wait_for([&](auto&) { return !host.payloads("ndi-clip-ended").empty(); }));
    // Ended on the live end, long before the 1,800 chunks of its 60 s of sound came (however late
    // a loaded machine let this test send it).
    std::size_t sound = 0;
    for (auto& c : log.all()) sound += c["call"] == "audio" && c["planes"][0]["peak"] != 0;
    EXPECT_GE(sound, 1u);
    EXPECT_LT(sound, 900u);
}

// A file the in-process decoder can't open is read by ffmpeg. Its frame-rate probe and its
// readers' starts take their time on a thread of their own: the worker sends the picture on the
// output at every tick while the probe runs and while the readers have not written a picture,
// then the clip plays. The stand-ins hold the probe and the readers until the test lets them go.
TEST_F(WorkerTest, WhileTheFallbackReadersStartThePictureOnTheOutputGoesOutAtEveryTick) {
    const fs::path dir = g_dir / "fallback";
    fs::create_directories(dir);
    const auto script = [&](const std::string& name, const std::string& body) {
        const fs::path p = dir / name;
        std::ofstream(p) << "#!/bin/sh\n" << body;
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    };
    const fs::path d = dir;
    config.tools.ffprobe = script("ffprobe", "touch '" + (d / "probe-started").string() + "'\nwhile [ ! -e '" +
                                                 (d / "probe-go").string() + "' ]; do sleep 0.01; done\necho 25/1\n");
    config.tools.ffmpeg = script("ffmpeg", "touch '" + (d / "reader-started").string() + "'\nwhile [ ! -e '" +
                                               (d / "reader-go").string() + "' ]; do sleep 0.01; done\nexec ffmpeg \"$@\"\n");
    config.start_pass = [](const ClipPassSpec&) {
        auto pass = std::make_unique<ClipPass>();
        pass->opening->fail(platform::Error{"Invalid data found when processing input", {}});
        return pass;
    };
    start_worker();
    send({play(g_red, "red")});  // no frame rate: the probe runs
    const auto video_calls = [&] { return count_call(log.all(), "video"); };
    const auto exists = [&](const char* name) { return fs::exists(d / name); };
    ASSERT_TRUE(log.wait_for([&](auto&) { return exists("probe-started"); }));
    // Ten more pictures out while the probe runs, before any reader started.
    std::size_t from = video_calls();
    ASSERT_TRUE(log.wait_for([&](auto& c) { return count_call(c, "video") >= from + 10; }));
    EXPECT_FALSE(exists("reader-started")) << "the probe held the output";
    std::ofstream(d / "probe-go").put('\n');
    ASSERT_TRUE(log.wait_for([&](auto&) { return exists("reader-started"); }));
    // Ten more while the readers are held before their first picture.
    from = video_calls();
    ASSERT_TRUE(log.wait_for([&](auto& c) { return count_call(c, "video") >= from + 10; }));
    EXPECT_EQ(clip_frames(log.all()).size(), 0u);
    std::ofstream(d / "reader-go").put('\n');
    ASSERT_TRUE(log.wait_for([&](auto&) { return !host.payloads("ndi-clip-ended").empty(); }));

    auto calls = log.all();
    // Black until the clip's first picture, then the clip in order at its probed rate.
    bool clip = false;
    for (auto& c : calls) {
        if (c["call"] != "video") continue;
        clip = clip || c["n"] == 25;
        if (!clip) {
            EXPECT_EQ(c["black"], true);
        }
    }
    auto shown = pictures(clip_frames(calls));
    ASSERT_EQ(shown.size(), 50u);
    for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(red(shown[i]), static_cast<int>(4 * i)) << i;
    stop_worker();
    EXPECT_EQ(core::live_tool_process_count(), 0u);
    EXPECT_TRUE(child_pids().empty());
}

// The nice value of a process of this machine.
long nice_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    return f.size() > 16 ? std::stol(f[16]) : 0;
}

// Whether this process may lower a nice value below 0 (root, or a nice limit that allows it).
bool may_raise() {
    bool ok = false;
    std::thread([&] { ok = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10) == 0; }).join();
    return ok;
}

bool has_thread(const std::string& name) {
    for (auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string got;
        std::getline(comm, got);
        if (got == name) return true;
    }
    return false;
}

// The fallback readers of both runs (a clip with a picture, an audio-only clip) start on a
// thread of their own, not the worker, and feed the live output raised, as the link's decoder
// runs: the worker sends a picture at every tick while a reader is held before it writes.
TEST_F(WorkerTest, TheFallbackReadersStartOffTheWorkerAndRunRaised) {
    for (const bool audio_only : {false, true}) {
        SCOPED_TRACE(audio_only ? "audio only" : "with a picture");
        channel = std::make_shared<NdiCommandChannel>();
        log.clear();
        const fs::path d = g_dir / (audio_only ? "raised-audio" : "raised-picture");
        fs::create_directories(d);
        const fs::path stub = d / "ffmpeg";
        std::ofstream(stub) << "#!/bin/sh\ntouch '" << (d / "reader-started").string() << "'\nwhile [ ! -e '"
                            << (d / "reader-go").string() << "' ]; do sleep 0.01; done\nexec ffmpeg \"$@\"\n";
        fs::permissions(stub, fs::perms::owner_all);
        config.tools.ffmpeg = stub.string();
        config.start_pass = [](const ClipPassSpec&) {
            auto pass = std::make_unique<ClipPass>();
            pass->opening->fail(platform::Error{"Invalid data found when processing input", {}});
            return pass;
        };
        const std::size_t ended = host.payloads("ndi-clip-ended").size();
        start_worker();
        auto p = play(audio_only ? g_tone : g_red, "clip");
        p.frame_rate = FrameRate{25, 1};
        p.audio_only = audio_only;
        send({p});
        ASSERT_TRUE(log.wait_for([&](auto&) { return fs::exists(d / "reader-started"); }));
        // The readers' thread holds them; the worker goes on with the picture on the output.
        EXPECT_TRUE(has_thread("ndi readers"));
        const std::size_t from = count_call(log.all(), "video");
        ASSERT_TRUE(log.wait_for([&](auto& c) { return count_call(c, "video") >= from + 10; }));
        const auto readers = child_pids();
        EXPECT_EQ(readers.size(), audio_only ? 1u : 2u);
        if (may_raise()) {
            for (int pid : readers) EXPECT_EQ(nice_of(pid), -10) << "reader " << pid;
        }
        std::ofstream(d / "reader-go").put('\n');
        ASSERT_TRUE(log.wait_for([&](auto&) { return host.payloads("ndi-clip-ended").size() > ended; }));
        stop_worker();
        EXPECT_EQ(core::live_tool_process_count(), 0u);
        EXPECT_TRUE(child_pids().empty());
    }
}

// A named pipe is refused at once, as the link refuses it: no reader is started on it (one
// would wait for a writer for ever), the output stays on black at every tick and the clip ends.
TEST_F(WorkerTest, ANamedPipeIsRefusedAtOnceAndTheOutputStaysBlack) {
    const fs::path fifo = g_dir / "pipe.mov";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path started = g_dir / "pipe-reader-started";
    const fs::path stub = g_dir / "pipe-ffmpeg";
    std::ofstream(stub) << "#!/bin/sh\ntouch '" << started.string() << "'\nexec ffmpeg \"$@\"\n";
    fs::permissions(stub, fs::perms::owner_all);
    config.tools.ffmpeg = stub.string();
    start_worker();
    for (const bool audio_only : {false, true}) {
        SCOPED_TRACE(audio_only ? "audio only" : "with a picture");
        const std::size_t ended = host.payloads("ndi-clip-ended").size();
        auto p = play(fifo.string(), "pipe");
        p.frame_rate = FrameRate{25, 1};
        p.audio_only = audio_only;
        send({p});
        ASSERT_TRUE(log.wait_for([&](auto&) { return host.payloads("ndi-clip-ended").size() > ended; }));
    }
    const std::size_t from = count_call(log.all(), "video");
    ASSERT_TRUE(log.wait_for([&](auto& c) { return count_call(c, "video") >= from + 5; }));
    stop_worker();
    EXPECT_FALSE(fs::exists(started));
    for (auto& c : log.all())
        if (c["call"] == "video" && c.contains("black")) {
            EXPECT_EQ(c["black"], true);
        }
    fs::remove(fifo);
}

TEST_F(WorkerTest, ALoopingClipThatFailsAtOnceIsRetriedWithAGrowingPause) {
    using namespace std::chrono_literals;
    // Both kinds of instant failure: the reader can't start, and the file isn't there.
    for (const bool missing_tool : {true, false}) {
        SCOPED_TRACE(missing_tool ? "ffmpeg missing" : "file missing");
        channel = std::make_shared<NdiCommandChannel>();
        config.tools.ffmpeg = missing_tool ? (g_dir / "no-such-ffmpeg").string() : "ffmpeg";
        // The file doesn't open in process either, and says so before the run waits at all.
        config.start_pass = [](const ClipPassSpec&) {
            auto pass = std::make_unique<ClipPass>();
            pass->opening->fail(platform::Error{"Cannot open input file. (-2)", {}});
            return pass;
        };
        auto src = std::make_unique<JumpingSource>(channel);
        auto* jumping = src.get();
        start_worker(std::move(src));
        auto p = play((g_dir / "gone.mkv").string(), "gone");
        p.frame_rate = FrameRate{25, 1};
        p.audio_only = missing_tool;
        p.loop_mode = true;
        send({p});
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (jumping->pauses().size() < 7 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        send({NdiCommand::Stop{}});
        stop_worker();
        auto pauses = jumping->pauses();
        ASSERT_GE(pauses.size(), 7u);
        // 35 ms before the first restart, then doubling up to 2 s.
        const std::vector<std::chrono::milliseconds> expected{70ms, 140ms, 280ms, 560ms, 1120ms, 2000ms, 2000ms};
        EXPECT_EQ(std::vector(pauses.begin(), pauses.begin() + 7), expected);
        EXPECT_TRUE(host.payloads("ndi-clip-ended").empty());
        EXPECT_EQ(core::live_tool_process_count(), 0u);
    }
}

}  // namespace
}  // namespace ruze::output
