// The in marker on the NDI output, with real FFmpeg on small clips: the first picture out is
// the frame whose display interval covers the marker, wherever the key frames lie, at 25, 30
// and 60 frames a second and with B-frames; the sound starts at the marker's sample, equal to
// ffmpeg's own decode from the marker; from the file's start the sound is ffmpeg's decode,
// sample for sample. Pictures carry twice their frame number in the red channel (RGB H.264 at
// quantiser 1: exact for flat pictures, and unlike lossless it makes B-frames); the sound is two
// sines in 16-bit PCM at 48 kHz.
#include <cstdio>

#include "ndi_test_support.h"
#include "output/ndi_command.h"
#include "output/ndi_worker.h"

namespace ruze::output {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::uint32_t kMarkerW = 64, kMarkerH = 36;

fs::path g_marker_dir;
fs::path g_marker_log;

struct Clip {
    int fps;
    int gop;
    int bframes;
    std::string path;
};
std::vector<Clip> g_clips;
std::string g_aac;

// ffmpeg's decode of the file's sound as 48 kHz stereo float, from `start` (input seeking, as
// exact as ffmpeg makes it) or from the file's start.
std::vector<float> ffmpeg_sound(const std::string& path, std::optional<double> start) {
    std::string cmd = "ffmpeg -v error";
    if (start) cmd += " -ss " + std::to_string(*start);
    cmd += " -i '" + path + "' -vn -f f32le -ar 48000 -ac 2 -";
    std::vector<float> out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    float buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, sizeof(float), 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
    ::pclose(p);
    return out;
}

// The clip's sound as the runtime got it: every audio frame from the first clip picture on,
// interleaved again, until black is back (the clip ended or stopped).
std::vector<float> sound_after_first_picture(const std::vector<json>& calls) {
    std::vector<float> out;
    bool seen = false;
    for (auto& c : calls) {
        if (c["call"] == "video") {
            if (seen && c["black"] == true) break;
            seen = seen || c["black"] == false;
        }
        if (c["call"] != "audio" || !seen || !c.contains("samples")) continue;
        const auto& l = c["samples"][0];
        const auto& r = c["samples"][1];
        for (std::size_t i = 0; i < l.size(); ++i) {
            out.push_back(l[i].get<float>());
            out.push_back(r[i].get<float>());
        }
    }
    return out;
}

// Index of the first sample where a and b differ over their common length, or -1.
long first_difference(const std::vector<float>& a, const std::vector<float>& b, std::size_t n) {
    for (std::size_t i = 0; i < n && i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return static_cast<long>(i);
    return -1;
}

class MarkerTest : public ::testing::Test, public WorkerHarness {
public:
    MarkerTest() : WorkerHarness(g_marker_log, "Ruze Marker", kMarkerW, kMarkerH) {}
    static void SetUpTestSuite() {
        g_marker_dir = unique_temp_dir("output-marker");
        g_marker_log = use_test_runtime(g_marker_dir);
        ::setenv("NDI_TEST_RUNTIME_SAMPLES", "1", 1);
        // The last: a marker 5 s in lies 150 frames after the one key frame before it.
        for (auto [fps, gop, bframes, secs] : {std::tuple{25, 12, 0, 3}, {30, 15, 2, 3}, {60, 30, 0, 3}, {30, 300, 0, 6}}) {
            Clip c{fps, gop, bframes,
                   (g_marker_dir / ("clip" + std::to_string(fps) + "-" + std::to_string(gop) + ".mov")).string()};
            const std::string d = std::to_string(secs);
            make_media({"-f", "lavfi", "-i",
                        "color=c=black:s=64x36:r=" + std::to_string(fps) + ":d=" + d +
                            ",format=gbrp,geq=r=mod(N*2\\,256):g=0:b=0",
                        "-f", "lavfi", "-i", "aevalsrc=exprs=0.5*sin(2*PI*441*t)|0.4*sin(2*PI*330*t):s=48000:d=" + d,
                        "-c:v", "libx264rgb", "-qp", "1", "-pix_fmt", "bgr0", "-x264-params",
                        "keyint=" + std::to_string(gop) + ":min-keyint=" + std::to_string(gop) +
                            ":scenecut=0:bframes=" + std::to_string(bframes) + ":b-adapt=0",
                        "-c:a", "pcm_s16le", c.path});
            g_clips.push_back(c);
        }
        g_aac = (g_marker_dir / "aac.mp4").string();
        make_media({"-f", "lavfi", "-i", "color=c=green:s=64x36:r=25:d=2", "-f", "lavfi", "-i",
                    "aevalsrc=exprs=0.5*sin(2*PI*441*t)|0.4*sin(2*PI*330*t):s=48000:d=2", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", g_aac});
    }
    static void TearDownTestSuite() {
        ::unsetenv("NDI_TEST_RUNTIME_SAMPLES");
        fs::remove_all(g_marker_dir);
    }

protected:
    void SetUp() override { log.clear(); }
    void TearDown() override { stop_worker(); }

    // Fires the clip at start, waits for its first picture and `chunks` chunks of its sound,
    // stops it and answers the calls the runtime got.
    std::vector<json> play_until(const std::string& path, double start, std::size_t chunks,
                                 std::optional<double> end = std::nullopt) {
        log.clear();
        // The host keeps every event of the suite: only an end posted after this fire counts.
        const std::size_t ended_before = host.payloads("ndi-clip-ended").size();
        auto ended = [&] { return host.payloads("ndi-clip-ended").size() > ended_before; };
        NdiCommand::Play p;
        p.path = path;
        p.clip_id = "clip";
        p.start_secs = start;
        p.end_secs = end;
        send({p});
        const bool got = log.wait_for(
            [&](auto& calls) {
                if (ended()) return true;
                return sound_after_first_picture(calls).size() >= chunks * kChunkSamples;
            });
        EXPECT_TRUE(got);
        send({NdiCommand::Stop{}});
        EXPECT_TRUE(log.wait_for([](auto& calls) {
            std::size_t silent = 0;
            for (auto& c : calls) silent += c["call"] == "audio" && c["planes"][0]["peak"] == 0;
            return silent >= 16;
        }) || ended());
        EXPECT_TRUE(wait_for_clip_decoders(60s));
        return log.all();
    }
};

TEST_F(MarkerTest, TheFirstPictureIsTheMarkersFrameAndTheSoundStartsAtItsSample) {
    struct Case {
        int fps;
        int gop;
        double marker;
        int frame;  // the frame whose display interval covers the marker
        const char* where;
    };
    const std::vector<Case> cases{
        {25, 12, 0.96, 24, "on a key frame"},
        {25, 12, 1.2, 30, "key frame before"},
        {25, 12, 0.92, 23, "key frame right after"},
        {25, 12, 1.01, 25, "between two frame times"},
        {30, 15, 1.0, 30, "on a key frame, B-frames"},
        {30, 15, 1.4, 42, "key frame before, B-frames"},
        {30, 15, 0.99, 29, "key frame right after, B-frames"},
        {60, 30, 1.0, 60, "on a key frame"},
        {60, 30, 1.25, 75, "key frame before"},
        {60, 30, 0.49, 29, "key frame right after"},
        {30, 300, 5.0, 150, "150 frames after the key frame"},
    };
    start_worker();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fps) + " fps, marker " + std::to_string(c.marker) + ", " + c.where);
        const Clip& clip =
            *std::find_if(g_clips.begin(), g_clips.end(), [&](const Clip& k) { return k.fps == c.fps && k.gop == c.gop; });
        auto calls = play_until(clip.path, c.marker, 2);
        const json* first = nullptr;
        for (auto& v : calls)
            if (v["call"] == "video" && v["black"] == false) {
                first = &v;
                break;
            }
        ASSERT_NE(first, nullptr);
        EXPECT_EQ((*first)["n"], c.fps);
        EXPECT_EQ((*first)["center"][2], 2 * c.frame % 256);

        const auto ours = sound_after_first_picture(calls);
        const auto theirs = ffmpeg_sound(clip.path, c.marker);
        ASSERT_GE(ours.size(), 2 * kChunkSamples);
        ASSERT_GE(theirs.size(), 2 * kChunkSamples);
        EXPECT_EQ(first_difference(ours, theirs, 2 * kChunkSamples), -1);
    }
}

TEST_F(MarkerTest, FromTheFileStartTheSoundIsFfmpegsDecodeSampleForSample) {
    start_worker();
    auto calls = play_until(g_aac, 0.0, 1000);  // to the clip's end
    const auto ours = sound_after_first_picture(calls);
    const auto theirs = ffmpeg_sound(g_aac, std::nullopt);
    // The sound goes out to the last picture's end (2 s); ffmpeg's goes on over the encoder's
    // last padding.
    ASSERT_EQ(ours.size(), 2u * 96000);
    ASSERT_GE(theirs.size(), ours.size());
    const std::size_t n = std::min(ours.size(), theirs.size());
    EXPECT_EQ(first_difference(ours, theirs, n), -1);
    EXPECT_NE(ours[0], 0.0f);  // ... and the file's sound is there from its first sample
}

// An out marker at or before the in marker, as a fire hands it over (ndi_play): the clip plays
// from the in marker's frame to the file's last, with its sound, and ends as a clip ends.
TEST_F(MarkerTest, AnOutMarkerBeforeTheInMarkerPlaysFromTheInMarkerToTheEnd) {
    start_worker();
    const Clip& clip = g_clips.front();  // 25 fps, 3 s
    core::NdiHandle ndi;
    ndi.commands = channel;
    const std::size_t ended_before = host.payloads("ndi-clip-ended").size();
    ASSERT_FALSE(ndi_play(ndi, 0.5, clip.path, "clip", 1.0, 1.0, std::pair{25, 1}, false, false));
    ASSERT_TRUE(log.wait_for([&](auto&) { return host.payloads("ndi-clip-ended").size() > ended_before; }));
    const auto calls = log.all();
    std::vector<int> frames;
    bool seen = false;
    for (auto& v : calls) {
        if (v["call"] != "video") continue;
        if (v["black"] == false) {
            seen = true;
            // A picture not decoded in time (a loaded machine) leaves the one before it on the
            // output, sent again in its slot: counted once.
            const int frame = v["center"][2].get<int>() / 2;
            if (frames.empty() || frames.back() != frame) frames.push_back(frame);
        } else if (seen) {
            break;
        }
    }
    ASSERT_FALSE(frames.empty()) << "the clip played";
    EXPECT_EQ(frames.front(), 25) << "from the in marker's frame";
    EXPECT_EQ(frames.back(), 74) << "to the file's last frame";
    EXPECT_EQ(frames.size(), 50u) << "every frame once";
    const auto ours = sound_after_first_picture(calls);
    EXPECT_EQ(ours.size(), 2u * 96000) << "two seconds of sound";
    const auto theirs = ffmpeg_sound(clip.path, 1.0);
    EXPECT_EQ(first_difference(ours, theirs, std::min(ours.size(), theirs.size())), -1);
}

}  // namespace
}  // namespace ruze::output
