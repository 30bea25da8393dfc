// Probe, thumbnail, waveform, proxy and encoder probe, run with the real ffmpeg and ffprobe on
// media made at test time; fake tools only for exit codes, odd output and hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <stop_token>
#include <thread>

#include <turbojpeg.h>
extern "C" {
#include <libavutil/log.h>
}

#include "ingest/encoders.h"
#include "ingest/job_lock.h"
#include "ingest/probe.h"
#include "core/process.h"
#include "ingest/proxy.h"
#include "core/text.h"
#include "ingest/thumbnail.h"
#include "core/tools.h"
#include "ingest/waveform.h"
#include "media_fixture.h"
#include "model/state_store.h"
#include "platform/log.h"
#include "test_util.h"

namespace ruze::ingest {
namespace {
using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stays 0 by 0 when no JPEG header could be read, so a size check on a missing or broken picture
// fails.
struct Jpeg {
    int w = 0, h = 0;
};

// Reads the size from the header alone and decodes no pixels, so it says nothing about whether the
// picture itself is whole.
Jpeg jpeg_size(const std::string& path) {
    std::string data = read_file(path);
    Jpeg j;
    int ss = 0, cs = 0;
    tjhandle tj = tjInitDecompress();
    if (tjDecompressHeader3(tj, reinterpret_cast<unsigned char*>(data.data()), data.size(), &j.w, &j.h, &ss, &cs) != 0)
        j = {};
    tjDestroy(tj);
    return j;
}

// Writes a picture in which each pixel has the same colour. Full chroma resolution and quality 95
// keep the compression from adding variation of its own, which would blur what the blank-frame
// tests measure.
void write_flat_jpeg(const std::string& path, unsigned char r, unsigned char g, unsigned char b, int w = 320, int h = 240) {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With out null and size 0 the library allocates the buffer itself, so it must go back through
    // tjFree and not free. The 0 after the width is the row pitch and means tightly packed rows,
    // as rgb is laid out.
    tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
    write_file(path, std::string(reinterpret_cast<char*>(out), size));
    tjFree(out);
    tjDestroy(tj);
}

// Gives each test its own work folder and points XDG_RUNTIME_DIR into it, so that the job lock
// files land there and can be checked by path. Fake tools go into a separate folder that is on the
// search path only while a guard from fake_tool lives.
class Ingest : public ::testing::Test {
protected:
    void SetUp() override {
        work = make_temp_dir("ingest");
        ::setenv("XDG_RUNTIME_DIR", (work / "run").c_str(), 1);
        fs::create_directories(work / "run");
        fake = work / "fake";
        fs::create_directories(fake);
    }
    void TearDown() override { fs::remove_all(work); }
    // A fake tool under the name, found first on PATH while the returned guard lives.
    std::unique_ptr<PathPrefix> fake_tool(const std::string& name, const std::string& script) {
        // The script stays on disk after the guard is gone; only the search path is put back. A
        // test that fakes a second tool later will therefore find the first one again unless it
        // removes the file.
        write_file(fake / name, "#!/bin/sh\n" + script + "\n", true);
        return std::make_unique<PathPrefix>(fake);
    }
    fs::path work, fake;
};

// ---- probe ----

TEST(ProbeJson, ReadsStrictlyAndReduces) {
    // The fps_num and audio_only columns count only when ok is true; rows with ok false fill them
    // with placeholders.
    struct Case {
        const char* json;
        bool ok;
        std::optional<std::int32_t> fps_num;
        bool audio_only;
    };
    // Two kinds of bad input are kept apart. A frame rate that cannot be used, such as 0/0, 25
    // without a denominator or a numerator too big for 32 bits, costs only the rate, and the file
    // still probes. A wrong type, a number out of range, a repeated key or text after the JSON
    // refuses the whole answer. A good rate is kept as written: 60/2 gives the numerator 60, not
    // 30.
    const Case cases[] = {
        {R"({"streams":[{"codec_type":"video","r_frame_rate":"30000/1001"}]})", true, 30000, false},
        {R"({"streams":[{"codec_type":"video","r_frame_rate":"0/0"}]})", true, std::nullopt, false},
        {R"({"streams":[{"codec_type":"video","r_frame_rate":"-25/1"}]})", true, std::nullopt, false},
        {R"({"streams":[{"codec_type":"video","r_frame_rate":"25"}]})", true, std::nullopt, false},
        {R"({"streams":[{"codec_type":"video","r_frame_rate":"25/"}]})", true, std::nullopt, false},
        {R"({"streams":[{"codec_type":"video","r_frame_rate":"+/1"}]})", true, std::nullopt, false},
        {R"({"streams":[{"codec_type":"video","r_frame_rate":" 25/1"}]})", true, std::nullopt, false},
        {R"({"streams":[{"codec_type":"video","r_frame_rate":"25/1/2"}]})", true, std::nullopt, false},
        {R"({"streams":[{"codec_type":"video","r_frame_rate":"99999999999/1"}]})", true, std::nullopt, false},
        // cover art skipped, the real video after it counts
        {R"({"streams":[{"codec_type":"video","disposition":{"attached_pic":1}},{"codec_type":"video","r_frame_rate":"25/1","disposition":{"attached_pic":0}}]})", true, 25, false},
        {R"({"streams":[{"codec_type":"video","disposition":{"attached_pic":1}}]})", true, std::nullopt, true},
        {R"({"streams":[{"codec_type":"video","disposition":null,"r_frame_rate":"60/2"}]})", true, 60, false},
        {R"({"streams":[{"codec_type":"Video"}]})", true, std::nullopt, true},
        {R"({})", true, std::nullopt, true},
        {R"({"streams":[],"format":null})", true, std::nullopt, true},
        {R"({"streams":null})", false, std::nullopt, true},
        {R"({"streams":[{"codec_type":"video","disposition":{}}]})", false, std::nullopt, true},
        {R"({"streams":[{"codec_type":"video","disposition":{"attached_pic":256}}]})", false, std::nullopt, true},
        {R"({"streams":[{"width":-1}]})", false, std::nullopt, true},
        {R"({"streams":[{"width":1.5}]})", false, std::nullopt, true},
        {R"({"streams":[{"width":5000000000}]})", false, std::nullopt, true},
        {R"({"streams":[{"codec_name":3}]})", false, std::nullopt, true},
        {R"({"streams":[],"streams":[]})", false, std::nullopt, true},
        {R"({"streams":[{"codec_type":"video","codec_type":"audio"}]})", false, std::nullopt, true},
        {R"({"streams":[]} trailing)", false, std::nullopt, true},
        {"", false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto parsed = parse_ffprobe_json(c.json);
        ASSERT_EQ(parsed.ok(), c.ok);
        if (!c.ok) continue;
        MediaProbe p = reduce_probe(parsed.value());
        EXPECT_EQ(p.fps_num, c.fps_num);
        // Numerator and denominator come as a pair; a rate with just one of them must not get
        // through.
        EXPECT_EQ(p.fps_den.has_value(), c.fps_num.has_value());
        EXPECT_EQ(p.audio_only, c.audio_only);
    }
}

// The whole text must be one plain decimal number: a space before or after it, or hex, is refused.
// 1e999 is well formed but too large for a double, so it counts as no duration and not as
// infinity.
TEST(ProbeJson, DurationKeepsOnlyFiniteNumbers) {
    EXPECT_EQ(parse_duration("12.345000"), 12.345);
    EXPECT_EQ(parse_duration("1e2"), 100.0);
    for (const char* bad : {"N/A", "inf", "-inf", "infinity", "nan", "NaN", "", " 1", "1 ", "0x10", "1e999"})
        EXPECT_EQ(parse_duration(bad), std::nullopt) << bad;
}

// The audio stream stands before the video here, and each kind appears twice. The first of each
// kind wins whatever its position: 6 channels and not 2, 640 wide and not 1.
TEST(ProbeJson, AudioChannelsFromFirstAudioStreamAnywhere) {
    auto parsed = parse_ffprobe_json(
        R"({"streams":[{"codec_type":"audio","channels":6},{"codec_type":"video","width":640,"height":360,"codec_name":"vp9"},{"codec_type":"video","width":1,"height":1},{"codec_type":"audio","channels":2}],"format":{"duration":"4.5"}})");
    ASSERT_TRUE(parsed.ok());
    MediaProbe p = reduce_probe(parsed.value());
    EXPECT_EQ(p.audio_channels, 6u);
    EXPECT_EQ(p.width, 640u);
    EXPECT_EQ(p.video_codec, "vp9");
    EXPECT_EQ(p.duration_secs, 4.5);
}

TEST_F(Ingest, ProbeRealFiles) {
    const Media& m = media();
    auto av = probe_media(m.av);
    ASSERT_TRUE(av.ok()) << av.error().message;
    EXPECT_EQ(av.value().width, 320u);
    EXPECT_EQ(av.value().height, 240u);
    EXPECT_EQ(av.value().fps_num, 30);
    EXPECT_EQ(av.value().fps_den, 1);
    EXPECT_EQ(av.value().video_codec, "h264");
    // The sine source is mono, hence one channel.
    EXPECT_EQ(av.value().audio_channels, 1u);
    EXPECT_FALSE(av.value().audio_only);
    ASSERT_TRUE(av.value().duration_secs);
    // AAC stores 1,024 samples a frame, so 3 s at 44,100 Hz is 132,300 samples or 129.2 frames.
    // The sound cannot end exactly on 3 s, which is why the length is compared with a tolerance.
    EXPECT_NEAR(*av.value().duration_secs, 3.0, 0.1);

    auto silent = probe_media(m.no_audio);
    ASSERT_TRUE(silent.ok());
    EXPECT_EQ(silent.value().audio_channels, std::nullopt);
    EXPECT_FALSE(silent.value().audio_only);

    auto cover = probe_media(m.cover_mp3);
    ASSERT_TRUE(cover.ok());
    // The picture inside the MP3 is a video stream to ffprobe; its attached_pic mark keeps it from
    // counting, so the file has sound only and no width.
    EXPECT_TRUE(cover.value().audio_only);
    EXPECT_EQ(cover.value().width, std::nullopt);
    EXPECT_EQ(cover.value().audio_channels, 1u);

    auto garbage = probe_media(m.garbage);
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error().message, "ffprobe failed for " + m.garbage);
}

TEST_F(Ingest, ProbeWithFakeAndMissingTools) {
    {
        // The output is valid JSON, yet the exit status decides: a failed ffprobe is a failure
        // whatever it printed.
        auto g = fake_tool("ffprobe", "echo '{\"streams\":[]}'; exit 1");
        auto r = probe_media("/x/clip.mp4");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "ffprobe failed for /x/clip.mp4");
    }
    {
        // An infinite duration drops the duration alone; the probe as a whole still succeeds.
        auto g = fake_tool("ffprobe", R"(echo '{"format":{"duration":"inf"},"streams":[{"codec_type":"video"}]}')");
        auto r = probe_media("/x/clip.mp4");
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().duration_secs, std::nullopt);
    }
    {
        auto g = fake_tool("ffprobe", "echo 'not json'");
        auto r = probe_media("/x/clip.mp4");
        ASSERT_FALSE(r.ok());
        // rfind with position 0 tests for a prefix. The rest of the message is the parser's own
        // detail, which this test leaves open.
        EXPECT_EQ(r.error().message.rfind("ffprobe JSON: ", 0), 0u) << r.error().message;
    }
    {
        // The true makes this folder the whole search path and not just its first entry. The
        // folder is never created, so no ffprobe can be found, the system's own included.
        PathPrefix empty(fake / "nothing", true);
        auto r = probe_media("/x/clip.mp4");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message.rfind("ffprobe not found (install ffmpeg): ", 0), 0u) << r.error().message;
    }
}

// ---- thumbnails ----

TEST(Thumbnail, SeekTimesAndTexts) {
    // The seek goes to a tenth of the length: 100 s gives 10.000 and 12 s gives 1.200. Without a
    // length it is 1 s. For a clip of 0.05 s a tenth would be 0.005, but the answer is 0.000: a
    // clip this short is read from its start.
    EXPECT_EQ(format_seek(thumbnail_seek_time(std::nullopt)), "1.000");
    EXPECT_EQ(format_seek(thumbnail_seek_time(100.0)), "10.000");
    EXPECT_EQ(format_seek(thumbnail_seek_time(12.0)), "1.200");
    EXPECT_EQ(format_seek(thumbnail_seek_time(0.05)), "0.000");
    EXPECT_EQ(format_seek(12.345678), "12.346");
    EXPECT_EQ(thumbnail_path("/t", "abc"), "/t/abc.jpg");
    // Lines of white space alone are passed over from the end backwards, and the carriage return
    // goes with the line break, but a space at the end of the chosen line stays. A byte that is
    // not valid UTF-8 becomes the replacement character, so the text can go into a message.
    EXPECT_EQ(last_meaningful_line("a\nlast one \n\n  \r\n"), "last one ");
    EXPECT_EQ(last_meaningful_line("x\r\ny\r\n"), "y");
    EXPECT_EQ(last_meaningful_line(" \n\t\n"), "(no output)");
    EXPECT_EQ(last_meaningful_line(""), "(no output)");
    EXPECT_EQ(last_meaningful_line("bad \xff byte"), "bad \xEF\xBF\xBD byte");
}

TEST_F(Ingest, FlatFramesOfEveryGreyAreBlank) {
    // Single-precision variance of a flat frame can come out below zero; every level must count.
    std::string p = (work / "flat.jpg").string();
    // Steps of 5 from 0 to 255 give 52 grey levels, both pure black and pure white among them.
    for (int v = 0; v < 256; v += 5) {
        write_flat_jpeg(p, v, v, v);
        EXPECT_TRUE(is_blank_frame(p)) << "grey " << v;
    }
    // Blank means without variation, not dark or grey: an even colour counts as well.
    write_flat_jpeg(p, 200, 30, 90);
    EXPECT_TRUE(is_blank_frame(p));
    // A file that cannot be decoded, or is not there, answers false. Blank is therefore a
    // statement about a picture that was read, and false alone does not prove that a usable
    // picture exists.
    write_file(p, "not a jpeg");
    EXPECT_FALSE(is_blank_frame(p));
    EXPECT_FALSE(is_blank_frame((work / "missing.jpg").string()));
}

TEST_F(Ingest, ThumbnailOfVideoIs320Wide) {
    const Media& m = media();
    // Neither of these two folder levels exists yet; generate_thumbnail has to create both.
    std::string folder = (work / "thumbs" / "nested").string();
    auto r = generate_thumbnail(m.av, folder, "clip1", 3.0, false);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(), folder + "/clip1.jpg");
    Jpeg j = jpeg_size(r.value());
    EXPECT_EQ(j.w, 320);
    EXPECT_EQ(j.h, 240);
    EXPECT_FALSE(is_blank_frame(r.value()));
}

TEST_F(Ingest, BlackStartIsRetriedTenSecondsLater) {
    const Media& m = media();
    std::string folder = (work / "thumbs").string();
    // 14 s: the first grab at 1.4 s is black; 11.4 < 13.9, so the second grab replaces it.
    auto r = generate_thumbnail(m.black_start, folder, "b", 14.0, false);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Of the two grabs only the second shows the pattern, so a frame that is not blank proves that
    // the retry took place and replaced the first picture.
    EXPECT_FALSE(is_blank_frame(r.value()));
    EXPECT_FALSE(fs::exists(r.value() + ".tmp"));
    EXPECT_EQ(jpeg_size(r.value()).w, 320);

    // Without a duration there is no second try: the black frame stands.
    auto once = generate_thumbnail(m.black_start, folder, "b2", std::nullopt, false);
    // Without a duration the grab is at 1.000 s, which lies inside the 2 s of black.
    ASSERT_TRUE(once.ok());
    EXPECT_TRUE(is_blank_frame(once.value()));
}

TEST_F(Ingest, ThumbnailCoverArtAndFailures) {
    const Media& m = media();
    std::string folder = (work / "thumbs").string();
    auto cover = generate_thumbnail(m.cover_mp3, folder, "song", 2.0, true);
    ASSERT_TRUE(cover.ok()) << cover.error().message;
    // The cover is 200 pixels square, so a width of 320 shows that cover art is scaled like a
    // video frame, upwards too.
    EXPECT_EQ(jpeg_size(cover.value()).w, 320);

    // Sound without a picture gets an error of its own, so that a file with no cover art can be
    // told from an ffmpeg run that went wrong.
    auto none = generate_thumbnail(m.tone, folder, "tone", 2.0, true);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "no embedded cover art in " + m.tone);

    auto bad = generate_thumbnail(m.garbage, folder, "g", std::nullopt, false);
    ASSERT_FALSE(bad.ok());
    std::string prefix = "ffmpeg thumbnail failed for " + m.garbage + ": ";
    ASSERT_EQ(bad.error().message.rfind(prefix, 0), 0u) << bad.error().message;
    // The message must go on after the prefix with something from ffmpeg; the prefix alone would
    // not tell why the grab failed.
    EXPECT_GT(bad.error().message.size(), prefix.size());

    {
        auto g = fake_tool("ffmpeg", "exit 1");
        auto quiet = generate_thumbnail(m.av, folder, "q", 3.0, false);
        ASSERT_FALSE(quiet.ok());
        EXPECT_EQ(quiet.error().message, "ffmpeg thumbnail failed for " + m.av + ": (no output)");
    }
    // A plain file stands where a parent folder is needed, so creating the folder fails, whatever
    // rights the test runs with.
    write_file(work / "file", "x");
    auto dir = generate_thumbnail(m.av, (work / "file" / "sub").string(), "d", 3.0, false);
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message.rfind("create thumbnail dir: ", 0), 0u);
}

// A thumbnail counts only when a picture was written, at the path as the folder names it.
TEST_F(Ingest, ThumbnailPicturesAndOddFolders) {
    const Media& m = media();
    struct Case {
        const char* name;
        std::string folder;
        std::optional<double> duration;  // the clip's record; av itself is 3 s long
        bool made;
    } cases[] = {
        {"a seek past the end (a wrong duration) writes no picture", (work / "t1").string(), 100.0, false},
        {"a frame-number pattern in the folder", (work / "clips %d").string(), 3.0, true},
        {"a percent sign in the folder", (work / "100% done").string(), 3.0, true},
        {"a doubled percent sign in the folder", (work / "a%%b").string(), 3.0, true},
    };
    // With a recorded duration of 100 s the seek goes to 10 s, past the end of the 3 s clip:
    // ffmpeg has no frame to write there, and that must count as a failure. The other rows use
    // percent signs, which ffmpeg's image writer can read as a pattern for frame numbers, so the
    // file could end up under another name than the one returned.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.folder);
        const std::string out = c.folder + "/clip.jpg";
        write_flat_jpeg(out, 10, 10, 10);  // an earlier thumbnail
        // The earlier picture is flat grey and therefore blank, while a frame of the test pattern
        // is not. That is how the checks below tell a new thumbnail from the old one left in
        // place.
        const std::string before = read_file(out);
        auto r = generate_thumbnail(m.av, c.folder, "clip", c.duration, false);
        EXPECT_EQ(r.ok(), c.made) << (r.ok() ? r.value() : r.error().message);
        if (c.made) {
            EXPECT_EQ(r.value(), out);
            EXPECT_EQ(jpeg_size(out).w, 320);
            EXPECT_FALSE(is_blank_frame(out));
        } else {
            EXPECT_EQ(r.error().message, "ffmpeg thumbnail failed for " + m.av + ": no picture at 10.000s");
            // A failed grab leaves the earlier thumbnail byte for byte as it was.
            EXPECT_EQ(read_file(out), before);
        }
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(c.folder)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"clip.jpg"});  // no temporary file left
    }
}

// ---- waveform ----

std::string samples(std::initializer_list<float> v) {
    // Packs the floats as raw 4-byte values in the machine's own byte order, with no header, the
    // form peaks_from_samples takes.
    std::string raw(v.size() * 4, '\0');
    std::memcpy(raw.data(), v.begin(), raw.size());
    return raw;
}

TEST(Waveform, PeakReduction) {
    // Fewer samples than peaks: one sample each, the rest zero.
    auto few = peaks_from_samples(samples({0.5f, -1.0f, 0.25f}) + "\x01\x02");
    // The result has 2,000 entries however short the input is. The two extra bytes at the end are
    // half a sample and are dropped.
    ASSERT_EQ(few.size(), 2000u);
    // Peaks are magnitudes divided by the largest one. That is 1.0 here, from the sample -1.0, so
    // the values stay as they are and the sign is lost.
    EXPECT_FLOAT_EQ(few[0], 0.5f);
    EXPECT_FLOAT_EQ(few[1], 1.0f);
    EXPECT_FLOAT_EQ(few[2], 0.25f);
    EXPECT_EQ(few[3], 0.0f);

    // 2,001 samples: chunk 2, peak 1000 holds the last sample only.
    std::string raw;
    // 2,001 samples over 2,000 peaks round up to 2 samples each. Samples 1998 and 1999 go to peak
    // 999, sample 2000 goes alone to peak 1000, and nothing is left for peak 1001. The largest
    // value is 0.5, so 0.25 becomes 0.5 and 0.5 becomes 1.0.
    for (int i = 0; i < 2001; ++i) raw += samples({i == 2000 ? 0.5f : 0.25f});
    auto odd = peaks_from_samples(raw);
    EXPECT_FLOAT_EQ(odd[1000], 1.0f);
    EXPECT_FLOAT_EQ(odd[999], 0.5f);
    EXPECT_EQ(odd[1001], 0.0f);

    // NaN samples count as silence and do not spread: the one real sample, -0.5, is the largest
    // magnitude and becomes 1.0.
    auto nan = peaks_from_samples(samples({std::nanf(""), -0.5f, std::nanf("")}));
    EXPECT_EQ(nan[0], 0.0f);
    EXPECT_FLOAT_EQ(nan[1], 1.0f);

    // Two bytes hold no whole sample, and all-zero samples have a largest magnitude of 0. Both
    // must give plain zeros, with no division by that 0.
    EXPECT_EQ(peaks_from_samples("ab"), std::vector<float>(2000, 0.0f));
    EXPECT_EQ(peaks_from_samples(samples({0.0f, -0.0f})), std::vector<float>(2000, 0.0f));
}

TEST_F(Ingest, WaveformOfRealFilesAndItsCacheFile) {
    const Media& m = media();
    auto peaks = extract_waveform(m.av);
    ASSERT_TRUE(peaks.ok()) << peaks.error().message;
    ASSERT_EQ(peaks.value().size(), 2000u);
    // mn starts at 2, above the range of 0 to 1 that peaks have, so the first peak already
    // replaces it.
    float mx = 0, mn = 2;
    for (float p : peaks.value()) {
        mx = std::max(mx, p);
        mn = std::min(mn, p);
    }
    // Exact equality is right here: the largest magnitude is divided by itself, which gives 1
    // without rounding.
    EXPECT_EQ(mx, 1.0f);
    EXPECT_GE(mn, 0.0f);
    EXPECT_GT(peaks.value()[1000], 0.5f);  // a steady tone fills the strip

    // A silent track and a missing track are different answers: the first gives 2,000 zeros, the
    // second an error.
    auto silent = extract_waveform(m.silence);
    ASSERT_TRUE(silent.ok());
    EXPECT_EQ(silent.value(), std::vector<float>(2000, 0.0f));

    auto none = extract_waveform(m.no_audio);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message,
              "ffmpeg produced no audio samples for " + m.no_audio + " (missing f32le muxer/pcm_f32le encoder?)");

    std::string folder = (work / "proxies").string();
    fs::create_directories(folder);
    // The cache file is the bare floats with no header: 2,000 times 4 bytes is 8,000. Reading them
    // back must give equal values, so nothing is rounded on the way.
    ASSERT_TRUE(model::write_peaks_file(folder, "clip-x", peaks.value()).ok());
    std::string bytes = read_file(folder + "/clip-x.peaks.bin");
    ASSERT_EQ(bytes.size(), 8000u);
    std::vector<float> back(2000);
    std::memcpy(back.data(), bytes.data(), bytes.size());
    EXPECT_EQ(back, peaks.value());
}

// ---- proxies ----

TEST(Proxy, DecisionTable) {
    // Builds just the fields that the decision reads. A probe without a width stands for a file
    // with sound only.
    auto probe = [](std::optional<int> num, std::optional<int> den, std::optional<unsigned> w, std::optional<unsigned> h) {
        MediaProbe p;
        p.fps_num = num;
        p.fps_den = den;
        p.width = w;
        p.height = h;
        p.audio_only = !w;
        return p;
    };
    struct Case {
        MediaProbe p;
        bool decodable;
        std::uint32_t ow, oh;
        bool needed;
    };
    // A source goes without a proxy when it can be decoded, runs at 30 fps and is no larger than
    // the output in either direction. 60/2 counts as 30, while 30000/1001 is 29.97 and does not. A
    // height of 1080 fits an output of 1080 and 1081 no longer does. Sound alone has no rate or
    // size to fail on, so it needs a proxy only when it cannot be decoded.
    const Case cases[] = {
        {probe(30, 1, 1920, 1080), true, 1920, 1080, false},
        {probe(60, 2, 1920, 1080), true, 1920, 1080, false},
        {probe(30, 1, 1920, 1080), true, 1280, 720, true},
        {probe(30, 1, 1280, 1080), true, 1920, 1080, false},
        {probe(30, 1, 1280, 1081), true, 1920, 1080, true},
        {probe(30, 1, 1280, 1200), true, 1920, 1080, true},
        {probe(25, 1, 320, 240), true, 1920, 1080, true},
        {probe(30000, 1001, 320, 240), true, 1920, 1080, true},
        {probe(std::nullopt, std::nullopt, std::nullopt, std::nullopt), true, 1920, 1080, false},
        {probe(std::nullopt, std::nullopt, std::nullopt, std::nullopt), false, 1920, 1080, true},
        {probe(30, 1, 320, 240), false, 1920, 1080, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(proxy_needed(cases[i].p, cases[i].decodable, cases[i].ow, cases[i].oh), cases[i].needed) << i;
}

TEST(Proxy, NamesFiltersAndCandidates) {
    // Only the last dot splits off an extension, and a dot at the very start does not count as
    // one. Paths that end in no usable name, such as .. or the root, fall back to a fixed word, so
    // a proxy name is never built from them.
    EXPECT_EQ(file_stem("/m/intro.final.mov"), "intro.final");
    EXPECT_EQ(file_stem("/m/.clip"), ".clip");
    EXPECT_EQ(file_stem("/m/noext"), "noext");
    EXPECT_EQ(file_stem("/m/.."), "proxy");
    EXPECT_EQ(file_stem("/"), "proxy");
    // Same stem in two folders: the clip id keeps the proxies apart.
    EXPECT_NE(proxy_path_for("/p", "id1", "/a/clip.mp4", true), proxy_path_for("/p", "id2", "/b/clip.mp4", true));
    // The last argument says whether the source has a picture and so picks the container: MP4 with
    // one, M4A for sound alone.
    EXPECT_EQ(proxy_path_for("/p", "id1", "/a/clip.mp4", true), "/p/clip_id1_proxy.mp4");
    EXPECT_EQ(proxy_path_for("/p", "id1", "/a/song.flac", false), "/p/song_id1_proxy.m4a");
    // The picture is scaled to fit inside the output with its shape kept, then centred on black. A
    // 320x240 source in 1280x720 becomes 960x720, with (1280 - 960) / 2 = 160 black pixels on each
    // side.
    EXPECT_EQ(proxy_filter(1280, 720),
              "fps=30,scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2:black");
    // Hardware encoders get libx264 as a second choice. libx264 itself is not listed twice, and an
    // empty name stays the single candidate.
    EXPECT_EQ(encoder_candidates("h264_nvenc"), (std::vector<std::string>{"h264_nvenc", "libx264"}));
    EXPECT_EQ(encoder_candidates("hevc_nvenc"), (std::vector<std::string>{"hevc_nvenc", "libx264"}));
    EXPECT_EQ(encoder_candidates("h264_videotoolbox"), (std::vector<std::string>{"h264_videotoolbox", "libx264"}));
    EXPECT_EQ(encoder_candidates("libx264"), (std::vector<std::string>{"libx264"}));
    EXPECT_EQ(encoder_candidates(""), (std::vector<std::string>{""}));
    EXPECT_TRUE(streams_have_video(R"({"streams":[{"codec_type":"video"}]})"));
    EXPECT_TRUE(streams_have_video(R"({"streams":[{"codec_type":"video","disposition":{"attached_pic":0}}]})"));
    // This reading is looser than parse_ffprobe_json: attached_pic counts only as a number, so the
    // text "1" does not hide the stream, but any number other than 0 does, -1 included. Input that
    // is malformed or has the wrong shape answers false and gives no error.
    EXPECT_TRUE(streams_have_video(R"({"streams":[{"codec_type":"video","disposition":{"attached_pic":"1"}}]})"));
    EXPECT_FALSE(streams_have_video(R"({"streams":[{"codec_type":"video","disposition":{"attached_pic":-1}}]})"));
    EXPECT_FALSE(streams_have_video(R"({"streams":[{"codec_type":"audio"}]})"));
    EXPECT_FALSE(streams_have_video(R"({"streams":{}})"));
    EXPECT_FALSE(streams_have_video("garbage"));
    // Ten lines cut to the last eight begin at 3. The closing line break starts no extra empty
    // line, and the carriage return after 9 is removed.
    EXPECT_EQ(core::tail_lines("1\n2\n3\n4\n5\n6\n7\n8\n9\r\n10\n", 8), "3\n4\n5\n6\n7\n8\n9\n10");
}

TEST_F(Ingest, RealProxyAtOutputSizeAnd30Fps) {
    const Media& m = media();
    // The values are, in order, the clip id, the source, the proxy folder, the encoder, the width
    // and height of the output, and whether to replace a proxy that is already there.
    ProxyRequest req{"clipA", m.fps25, (work / "proxies").string(), "libx264", 160, 120, false};
    auto r = generate_proxy(req);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value().path, req.folder + "/fps25_clipA_proxy.mp4");
    auto p = probe_media(r.value().path);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.value().width, 160u);
    EXPECT_EQ(p.value().height, 120u);
    // The source runs at 25 fps, so 30 here comes from the proxy's filter and not from the source.
    EXPECT_EQ(p.value().fps_num, 30);
    EXPECT_EQ(p.value().fps_den, 1);
    // The source's tone is mono; the proxy's sound is stereo.
    EXPECT_EQ(p.value().audio_channels, 2u);
    // The lock lives only as long as the run, so one that is still there afterwards would be
    // stale.
    EXPECT_FALSE(fs::exists(job_lock_path("clipA", JobLockKind::Proxy)));

    // A valid proxy already there is reused without running ffmpeg.
    {
        auto g = fake_tool("ffmpeg", "exit 9");
        // Any ffmpeg run would fail here with status 9, so success means that none was needed.
        auto again = generate_proxy(req);
        ASSERT_TRUE(again.ok()) << again.error().message;
    }

    // Another clip with the same stem in another folder gets its own file.
    fs::create_directories(work / "other");
    fs::copy_file(m.no_audio, work / "other" / "fps25.mp4");
    ProxyRequest other{"clipB", (work / "other" / "fps25.mp4").string(), req.folder, "libx264", 160, 120, false};
    auto r2 = generate_proxy(other);
    ASSERT_TRUE(r2.ok()) << r2.error().message;
    EXPECT_NE(r2.value().path, r.value().path);
    EXPECT_EQ(probe_media(r2.value().path).value().audio_channels, std::nullopt);  // silent source, silent proxy
    // The first clip's proxy still has its sound, so the silent second one was not written over
    // it.
    EXPECT_EQ(probe_media(r.value().path).value().audio_channels, 2u);
}

TEST_F(Ingest, HardwareEncoderFallsBackToLibx264) {
    const Media& m = media();
    ProxyRequest req{"hw", m.av, (work / "proxies").string(), "h264_nvenc", 160, 120, false};
    auto r = generate_proxy(req);
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto p = probe_media(r.value().path);
    ASSERT_TRUE(p.ok());
    // Both h264_nvenc and libx264 write H.264, so this holds whichever of them made the file.
    EXPECT_EQ(p.value().video_codec, "h264");
    EXPECT_EQ(p.value().width, 160u);

    // A software encoder that fails is not retried; the error carries ffmpeg's tail.
    ProxyRequest sw{"sw", m.av, req.folder, "no_such_encoder", 160, 120, false};
    auto bad = generate_proxy(sw);
    ASSERT_FALSE(bad.ok());
    // The text after the line break is ffmpeg's own output and differs between builds, so just the
    // start is compared.
    EXPECT_EQ(bad.error().message.rfind("ffmpeg failed for " + m.av + ":\n", 0), 0u) << bad.error().message;
}

TEST_F(Ingest, AudioOnlyProxies) {
    const Media& m = media();
    ProxyRequest req{"song", m.cover_mp3, (work / "proxies").string(), "libx264", 160, 120, false};
    auto r = generate_proxy(req);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The cover picture does not make the MP3 a video: the proxy is M4A and carries sound only,
    // and the requested size and video encoder have no effect on it.
    EXPECT_EQ(r.value().path, req.folder + "/cover_song_proxy.m4a");
    auto p = probe_media(r.value().path);
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p.value().audio_only);
    EXPECT_EQ(p.value().audio_channels, 2u);

    // A file ffprobe cannot read gets no proxy of either form.
    ProxyRequest g{"g", m.garbage, req.folder, "libx264", 160, 120, false};
    auto bad = generate_proxy(g);
    ASSERT_FALSE(bad.ok());
    // The error is the probe's and not ffmpeg's: the source is probed first, because its streams
    // decide which form of proxy to make.
    EXPECT_EQ(bad.error().message, "ffprobe failed for " + m.garbage);
}

TEST_F(Ingest, ReplacingKeepsTheOldProxyOnFailure) {
    const Media& m = media();
    ProxyRequest req{"rp", m.av, (work / "proxies").string(), "libx264", 160, 120, false};
    auto first = generate_proxy(req);
    ASSERT_TRUE(first.ok());
    std::string before = read_file(first.value().path);

    // Without replace the valid proxy from the first run would simply be reused, and the bad
    // encoder would never be tried.
    req.replace = true;
    req.encoder = "no_such_encoder";
    auto failed = generate_proxy(req);
    ASSERT_FALSE(failed.ok());
    // The old proxy is still there byte for byte, so a new one is written elsewhere first and
    // takes the name only once it is good.
    EXPECT_EQ(read_file(first.value().path), before);
    EXPECT_TRUE(probe_media(first.value().path).ok());
    EXPECT_FALSE(fs::exists(first.value().path + ".part"));

    req.encoder = "libx264";
    // A different size makes the new proxy recognisable: both share one path, and only the width
    // of 128 in place of 160 shows that the file was replaced.
    req.width = 128;
    req.height = 96;
    auto redone = generate_proxy(req);
    ASSERT_TRUE(redone.ok()) << redone.error().message;
    EXPECT_EQ(redone.value().path, first.value().path);
    EXPECT_EQ(probe_media(redone.value().path).value().width, 128u);
    EXPECT_FALSE(fs::exists(first.value().path + ".part"));
}

// What goes wrong around a proxy run, and what is left in the proxy folder afterwards: only a
// proxy that probes as playable, never a partial or sound-only file for a video source.
TEST_F(Ingest, ProxyFaultsLeaveNoBrokenOrWrongFile) {
    const Media& m = media();
    const std::string folder = (work / "proxies").string();
    const std::string final_mp4 = folder + "/av_px_proxy.mp4";
    // Sorted, because a folder is listed in no fixed order. With the error code a folder that
    // cannot be read gives an empty list and does not throw.
    auto folder_files = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    // Only ffmpeg is on the search path: ffprobe cannot be started.
    fs::create_directories(work / "only-ffmpeg");
    const std::string real_ffmpeg = core::find_tool("ffmpeg").value_or("/usr/bin/ffmpeg");
    fs::create_symlink(real_ffmpeg, work / "only-ffmpeg" / "ffmpeg");
    // The loop ends with the last argument in $last, which is the file ffmpeg was told to write.
    // The fake puts junk there, as a run that went wrong would.
    const std::string write_junk = "for a; do last=$a; done; echo junk > \"$last\"";

    // setup prepares the fault and may return a guard that changes the search path; left lists the
    // exact names the folder must hold after the run.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<PathPrefix>()> setup;
        std::string error_start;  // empty: the run succeeds
        std::vector<std::string> left;
    } cases[] = {
        {"ffprobe cannot run", [&] { return std::make_unique<PathPrefix>(work / "only-ffmpeg", true); },
         "ffprobe not found (install ffmpeg): ", {}},
        {"ffprobe fails on a video", [&] { return fake_tool("ffprobe", "exit 1"); }, "ffprobe failed for " + m.av, {}},
        {"ffmpeg exits 0 with an unplayable file", [&] { return fake_tool("ffmpeg", write_junk + "; exit 0"); },
         "ffmpeg failed for " + m.av + ":\nthe new proxy is not playable", {}},
        {"ffmpeg fails after writing part of the file", [&] { return fake_tool("ffmpeg", write_junk + "; exit 1"); },
         "ffmpeg failed for " + m.av + ":\n", {}},
        {"an interrupted run left its partial file and a broken proxy",
         [&] {
             // Two leftovers in one row: the partial file has to be recognised as belonging to
             // this proxy and removed, and the broken file under the final name has to fail its
             // probe and be made again, not reused.
             write_file(final_mp4 + ".4242-7.part", "partial");
             write_file(final_mp4, "broken");
             return std::unique_ptr<PathPrefix>();
         },
         "", {"av_px_proxy.mp4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with an empty folder, so that what is found at the end comes from that
        // row alone.
        fs::remove_all(folder);
        fs::create_directories(folder);
        // Fakes from an earlier row are still on disk. Without this, the failing ffprobe of the
        // second row would also answer in the third, which fakes only ffmpeg, and the run would
        // stop with the wrong error.
        for (const char* t : {"ffmpeg", "ffprobe"}) fs::remove(fake / t);
        auto guard = c.setup();
        auto r = generate_proxy(ProxyRequest{"px", m.av, folder, "libx264", 160, 120, false});
        // The real tools must be back before the checks, since probe_media below runs ffprobe
        // itself.
        guard.reset();
        if (c.error_start.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().message;
            EXPECT_EQ(r.value().path, final_mp4);
            EXPECT_FALSE(r.value().probe.audio_only);
            EXPECT_TRUE(probe_media(final_mp4).ok());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message.rfind(c.error_start, 0), 0u) << r.error().message;
            // "Success" is the system's text for error number 0. It would show up if a message
            // were built from an error number that was never set.
            EXPECT_EQ(r.error().message.find("Success"), std::string::npos) << r.error().message;
        }
        EXPECT_EQ(folder_files(), c.left);
    }
}

// A run stopped while ffmpeg writes removes what it wrote.
TEST_F(Ingest, StoppedProxyRunRemovesItsPartialFile) {
    const Media& m = media();
    const std::string folder = (work / "proxies").string();
    // The fake writes to its last argument, the output file, and then hangs. exec keeps the
    // process the same, so the process that was started is also the one that has to be stopped.
    auto g = fake_tool("ffmpeg", "for a; do last=$a; done; echo partial > \"$last\"; exec sleep 30");
    std::stop_source stop;
    // Asks for the stop only once a .part file is there, so that the stop falls in the middle of
    // writing and there is something to remove. The 120 s deadline keeps the thread from waiting
    // for good if no such file appears.
    std::thread stopper([&] {
        auto until = std::chrono::steady_clock::now() + 120s;
        auto written = [&] {
            // The folder may not exist yet when the thread first looks; the error code turns that
            // into nothing found.
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(folder, ec))
                if (e.path().extension() == ".part") return true;
            return false;
        };
        while (!written() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    auto r = generate_proxy(ProxyRequest{"px", m.av, folder, "libx264", 160, 120, false}, stop.get_token());
    // The join must come before the first ASSERT: a failing one returns from the test, and
    // destroying a thread that was not joined ends the whole program.
    stopper.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "aborted");
    EXPECT_TRUE(fs::is_empty(folder));
    // The returned error alone would not show that the child is gone; this count does.
    EXPECT_EQ(core::live_tool_process_count(), 0u);
}

TEST_F(Ingest, RunFfmpegErrorTailAndLockFile) {
    // The lock is written once the child has started, so the child waits for it before reading.
    auto g = fake_tool("ffmpeg",
                       "lock=\"$XDG_RUNTIME_DIR/dorv-ruze-job-clip7-proxy.lock\"; n=0\n"
                       "while [ ! -s \"$lock\" ] && [ $n -lt 6000 ]; do sleep 0.01; n=$((n+1)); done\n"
                       "{ cat \"$lock\"; echo; } > \"$XDG_RUNTIME_DIR/seen\"; echo $$ >> "
                       "\"$XDG_RUNTIME_DIR/seen\"\n"
                       "i=1; while [ $i -le 20 ]; do printf 'l%d\\r\\n' $i >&2; i=$((i+1)); done; exit 1");
    // The fake prints 20 lines, l1 to l20, with carriage returns. The error holds the last 8 of
    // them, l13 to l20, without the returns.
    platform::Status st = run_ffmpeg("clip7", {"-i", "x"});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "l13\nl14\nl15\nl16\nl17\nl18\nl19\nl20");
    std::string seen = read_file(work / "run" / "seen");
    auto nl = seen.find('\n');
    ASSERT_NE(nl, std::string::npos);
    // The file holds two lines, the lock's content and the child's own pid. With "812", a line
    // break, "812" and a line break the size is 8 and nl is 3, so the second part starts at 4 and
    // is 8 - 3 - 2 = 3 long, which leaves out the last line break.
    EXPECT_EQ(seen.substr(0, nl), seen.substr(nl + 1, seen.size() - nl - 2));  // lock holds ffmpeg's pid
    EXPECT_FALSE(fs::exists(work / "run" / "dorv-ruze-job-clip7-proxy.lock"));
}

TEST_F(Ingest, AbortedProxyKillsItsToolAndRemovesTheLock) {
    auto g = fake_tool("ffmpeg", "sleep 60");
    std::stop_source stop;
    std::chrono::steady_clock::time_point stopped_at;
    std::thread t([&] {
        // The lock appears once the child runs, so waiting for it makes sure that the stop meets a
        // live tool and not one still to be started.
        poll_until([] { return fs::exists(job_lock_path("hang", JobLockKind::Proxy)); });
        // Written in this thread and read by the test only after the join, so it needs no lock of
        // its own.
        stopped_at = std::chrono::steady_clock::now();
        stop.request_stop();
    });
    platform::Status st = run_ffmpeg("hang", {"-i", "x"}, stop.get_token());
    t.join();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "aborted");
    // 30 s is well under the tool's 60 s sleep, so a run that waited for the tool to end would
    // fail here, while a slow machine still has room.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 30s);  // killed, not waited for
    EXPECT_FALSE(fs::exists(job_lock_path("hang", JobLockKind::Proxy)));
    EXPECT_EQ(core::live_tool_process_count(), 0u);
}

TEST_F(Ingest, JobLockFilesRefuseLinks) {
    std::string path = job_lock_path("c1", JobLockKind::Download);
    EXPECT_EQ(path, (work / "run" / "dorv-ruze-job-c1-download.lock").string());
    std::string victim = (work / "victim").string();
    write_file(victim, "keep");
    fs::create_symlink(victim, path);
    // The lock path is a link to another file. Writing must not follow it, or the pid would
    // replace what that file holds.
    write_job_lock("c1", JobLockKind::Download, 1234);
    EXPECT_EQ(read_file(victim), "keep");
    clear_stale_job_lock("c1", JobLockKind::Download);  // a link is no lock file of ours
    EXPECT_TRUE(fs::is_symlink(path));
    fs::remove(path);

    // The same calls on a free path, to show that it was the link that was refused. The file holds
    // the pid as plain digits, with no line break after it.
    write_job_lock("c1", JobLockKind::Download, 1234);
    EXPECT_EQ(read_file(path), "1234");
    clear_stale_job_lock("c1", JobLockKind::Download);
    EXPECT_FALSE(fs::exists(path));
}

// ---- encoders ----

TEST(Encoders, ListingParse) {
    std::string listing =
        "Encoders:\r\n V..... = Video\r\n A..... = Audio\r\n ------\r\n V....D libx264              libx264 H.264\r\n"
        " V....D h264_nvenc           NVIDIA NVENC\r\n A....D aac                  AAC\r\n V\r\n";
    // The name is the second word of each line whose flags begin with V. The legend line for video
    // has the same shape, so its "=" comes out as a name too. Audio lines are left out, and so is
    // a lone V with no name after it. Carriage returns do not stick to the names.
    EXPECT_EQ(parse_encoder_listing(listing), (std::vector<std::string>{"=", "libx264", "h264_nvenc"}));
}

TEST(Encoders, ListedButUnopenableEncodersFallThrough) {
    // Being known by name is not enough; the encoder must really open. These lines expect a
    // machine where the two software encoders open and h264_nvenc does not. The second argument is
    // for VAAPI encoders, as the loop below passes it.
    EXPECT_TRUE(probe_encoder("libx264", false));
    EXPECT_TRUE(probe_encoder("libx265", false));
    EXPECT_FALSE(probe_encoder("h264_nvenc", false));
    EXPECT_FALSE(probe_encoder("no_such_encoder", false));

    // Quiet while it probes (x265 included, which must still open), the log level restored after.
    av_log_set_level(AV_LOG_VERBOSE);
    // FFmpeg's log level is one setting for the whole process, so a probe that changed it and did
    // not put it back would change the output of everything that runs later.
    EncoderProbe real = probe_encoders();
    EXPECT_EQ(av_log_get_level(), AV_LOG_VERBOSE);
    av_log_set_level(AV_LOG_INFO);
    EXPECT_EQ(real.link_codecs, (std::vector<std::string>{"raw", "h264", "h265"}));
    ASSERT_FALSE(real.proxy_encoders.empty());
    EXPECT_EQ(real.proxy_encoders.front(), "libx264");  // h264_nvenc is listed here but cannot open
    // Each name on the list is opened once more on its own, so the list holds nothing that was
    // merely named by ffmpeg.
    for (const auto& e : real.proxy_encoders) EXPECT_TRUE(probe_encoder(e, e.find("vaapi") != std::string::npos)) << e;

    // With no names to try there are no proxy encoders, but the link codecs stay the same: they do
    // not depend on ffmpeg's listing.
    auto none = probe_encoders_from({}, probe_encoder);
    EXPECT_TRUE(none.proxy_encoders.empty());
    EXPECT_EQ(none.link_codecs, (std::vector<std::string>{"raw", "h264", "h265"}));
}

// The two start-up lines give each list in list form, an empty one as [].
TEST_F(Ingest, EncoderProbeLogsItsListsInListForm) {
    const std::string log_path = (work / "probe.log").string();
    // An empty answer means that the file was opened. This comes before the probes, whose lines
    // are read back from it.
    ASSERT_EQ(platform::log::open_file(log_path), "");
    EncoderProbe real = probe_encoders();
    fs::create_directories(work / "no-tools");
    {
        PathPrefix none(work / "no-tools", true);  // no ffmpeg to list anything
        EXPECT_TRUE(probe_encoders().proxy_encoders.empty());
    }
    const std::string text = read_file(log_path);
    std::string listed = "[";
    // Builds the expected text from the probe's own result: libx264 and libx265 give ["libx264",
    // "libx265"], and no names give [].
    for (std::size_t i = 0; i < real.proxy_encoders.size(); ++i)
        listed += (i ? ", \"" : "\"") + real.proxy_encoders[i] + "\"";
    listed += "]";
    const std::string lines[] = {
        "[INFO] proxy encoders: " + listed + "\n",
        "[INFO] qzm codecs:     [\"raw\", \"h264\", \"h265\"]\n",
        "[INFO] proxy encoders: []\n",
    };
    for (const auto& l : lines) EXPECT_NE(text.find(l), std::string::npos) << l << "\nin:\n" << text;
    // The lines above are built from the probe's result and would also match a wrong list. This
    // one is spelled out, so it also pins which encoders are found and in what order.
    EXPECT_NE(text.find("proxy encoders: [\"libx264\", \"libx265\"]"), std::string::npos) << text;
}

}  // namespace
}  // namespace ruze::ingest
