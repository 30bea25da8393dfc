// The decode workers on real files: pictures against ffmpeg's own, fitting, a size change, start
// and end points, audio layouts, the preview slot, broken media, early stops, and the encoded path
// decoded back by an independent decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "media.h"
#include "playback/decode_threads.h"
#include "playback/encoder.h"
#include "playback/probes.h"

#include <memory>
#include <span>

namespace ruze::playback {
namespace {

using testing::media;

// What one worker run left behind. Three threads fill it in drain, one field each: the calling
// thread the frames, the listener the audio, the worker the status. That split is why no lock is
// needed, and the fields may be read once drain has joined both threads.
template <class F>
struct Run {
    std::vector<F> frames;
    std::vector<float> audio;
    platform::Status status;
};

// Runs a worker to its end with consumers draining both channels; `stop_after` frames closes the
// frame channel early (the consumer going away).
template <class F, class Job, class Body>
Run<F> drain(Job job, Body body, std::size_t stop_after = SIZE_MAX) {
    // Both channels are bounded, so both have to be emptied at the same time: a worker waiting for
    // room in one could not go on to feed the other. The job is drain's own copy, and its channels
    // are replaced here, so callers leave them unset.
    auto frames = std::make_shared<core::BoundedChannel<F>>(kFrameChannelCapacity);
    auto audio = std::make_shared<PcmBlockChannel>(kAudioChannelCapacity);
    job.frames = frames;
    job.audio = audio;
    Run<F> run;
    // The threads hold references to job, run and audio on this stack frame, so both must be
    // joined before drain returns.
    std::thread worker([&] { run.status = body(job); });
    std::thread listener([&] {
        while (auto block = audio->receive()) run.audio.insert(run.audio.end(), block->begin(), block->end());
    });
    // The loop ends when receive yields nothing. Closing at stop_after does not break out of it:
    // pictures already queued are still taken, so a stopped run can hold more than stop_after
    // frames, by up to the channel's capacity.
    while (auto f = frames->receive()) {
        run.frames.push_back(std::move(*f));
        if (run.frames.size() == stop_after) frames->close();
    }
    // The listener leaves its loop through the audio channel being closed, which is the worker's
    // duty on every way out, errors included.
    worker.join();
    listener.join();
    // After an early stop this check holds by itself, since the loop above closed the channel. The
    // audio check still tests the worker, because nothing here closes that channel.
    EXPECT_TRUE(frames->closed());
    EXPECT_TRUE(audio->closed());
    return run;
}

// Runs the NV12 worker to its end on one file. No end means up to the end of the file, and a null
// preview means the job has no slot to fill. The sound is stereo, interleaved, so audio.size() is
// twice the number of sample times.
Run<Nv12Frame> nv12(const std::string& path, std::uint32_t w, std::uint32_t h, double start = 0,
                    std::optional<double> end = std::nullopt, std::shared_ptr<PreviewFrameSlot> preview = nullptr,
                    std::size_t stop_after = SIZE_MAX) {
    Nv12DecodeJob job;
    job.path = path;
    job.width = w;
    job.height = h;
    job.start_secs = start;
    job.end_secs = end;
    job.preview = std::move(preview);
    return drain<Nv12Frame>(std::move(job), [](Nv12DecodeJob& j) { return run_nv12_decode(j); }, stop_after);
}

TEST(Nv12DecodeThread, PicturesAreBitIdenticalToFfmpegs) {
    auto run = nv12(media().av, 320, 240);
    ASSERT_TRUE(run.status.ok()) << run.status.error().full();
    // The passthrough mode keeps ffmpeg from repeating or dropping pictures to hold a constant
    // rate, so picture i of its raw output is picture i of the file. The output size is the
    // source's own, so no scaling comes between the two decodes.
    const std::string ref = testing::run_ffmpeg(
        {"-i", media().av, "-an", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "nv12", "pipe:1"});
    const std::size_t size = 320 * 240 * 3 / 2;
    ASSERT_EQ(ref.size(), 60 * size);
    ASSERT_EQ(run.frames.size(), 60u);
    for (std::size_t i = 0; i < 60; ++i)
        ASSERT_EQ(0, std::memcmp(run.frames[i].data(), ref.data() + i * size, size)) << "picture " << i;

    // The prefetch makes the same pictures for the same file, start and size.
    for (double start : {0.0, 1.2}) {
        // A start of 1.2 is picture 36, which leaves 24 pictures in the clip. The 15 expected from
        // the prefetch are therefore its own limit and not the end of the file.
        auto from = nv12(media().av, 320, 240, start);
        auto pre = qzm_blocking_decode(media().av, start, 320, 240);
        ASSERT_EQ(pre.size(), 15u);
        for (std::size_t i = 0; i < 15; ++i) ASSERT_EQ(pre[i], from.frames[i]) << start << ": " << i;
    }
}

TEST(Nv12DecodeThread, FitsOtherShapesOnBlackAndFollowsASizeChange) {
    struct Case {
        std::string path;
        std::uint32_t w, h;
        int sw, sh;
        std::size_t frames;
    };
    // The fits, worked out: 320x240 in 640x360 becomes 480x360 at x 80; 180x320 in 320x180 becomes
    // 100x180 at x 110 (101.25 taken down to an even width); 160x90 in 320x240 becomes 320x180 at
    // y 30.
    for (const auto& c : {Case{media().av, 640, 360, 320, 240, 60}, Case{media().portrait, 320, 180, 180, 320, 25},
                          Case{media().size_change, 320, 240, 160, 90, 60}}) {
        auto run = nv12(c.path, c.w, c.h);
        ASSERT_TRUE(run.status.ok()) << c.path << ": " << run.status.error().full();
        ASSERT_EQ(run.frames.size(), c.frames) << c.path;
        // The last picture's source size decides its fit.
        const Fit fit = fit_picture(c.sw, c.sh, c.w, c.h);
        const auto& p = run.frames.back();
        ASSERT_EQ(p.size(), std::size_t{c.w} * c.h * 3 / 2);
        // The padding check alone would pass on a wholly black picture. More than half of the
        // fitted area must differ from black as well, for the first case more than 86,400 of its
        // 172,800 luma bytes.
        std::size_t inside_not_black = 0;
        for (std::uint32_t r = 0; r < c.h; ++r)
            for (std::uint32_t col = 0; col < c.w; ++col) {
                const bool inside = r >= fit.y && r < fit.y + fit.height && col >= fit.x && col < fit.x + fit.width;
                if (!inside) ASSERT_EQ(p[r * c.w + col], 16) << c.path << " at " << r << "," << col;
                else if (p[r * c.w + col] != 16) ++inside_not_black;
            }
        EXPECT_GT(inside_not_black, fit.width * fit.height / 2) << c.path;
    }
}

TEST(Nv12DecodeThread, StartAndEndPoints) {
    // Key frames every 15 pictures (0.5 s) at 30 fps; a 2 s clip of 60 pictures.
    struct Case {
        double start;
        std::optional<double> end;
        std::size_t frames;
    };
    // A picture belongs to the run if its display interval reaches past the start and its own time
    // is before the end. So 1.2 to 1.5 gives pictures 36 to 44, as picture 45 sits exactly on 1.5,
    // and 1.99 still gives picture 59, shown from 1.967 to 2.0.
    const Case cases[] = {
        {0.0, std::nullopt, 60},
        {0.3, std::nullopt, 51},  // pictures 9 .. 59
        {1.2, std::nullopt, 24},  // the seek lands on 1.0; pictures from 1.2 on
        {1.2, 1.5, 9},            // 1.2 .. 1.467
        {0.0, 1.0, 30},           // no drain after the end point
        {1.2, 1.2, 0},            // an end at the start
        {1.99, std::nullopt, 1},  // the last picture covers the start
        {5.0, std::nullopt, 0},   // past the end of the file
    };
    for (const auto& c : cases) {
        auto run = nv12(media().av, 320, 240, c.start, c.end);
        EXPECT_TRUE(run.status.ok());
        EXPECT_EQ(run.frames.size(), c.frames) << c.start << " .. " << (c.end ? *c.end : -1);
    }
    // The sound runs from the start's sample to the end's: 1 s of 48 kHz stereo.
    auto run = nv12(media().av, 320, 240, 0.0, 1.0);
    // Each sample time holds a left and a right float, so one second is 96,000 floats.
    EXPECT_EQ(run.audio.size(), 2u * 48000);
}

// Clips whose picture n is flat at luma 16 + 6 x (n mod 32), so that a picture names its frame
// even through a lossy encode, with a 48 kHz tone; key frames every `gop` pictures.
struct MarkerClip {
    // These three values are also the key under which marker_clip finds a clip it has already
    // made.
    int fps, gop;
    bool bframes;
    std::string path;
    std::vector<float> sound;  // ffmpeg's decode of the whole file
};

const MarkerClip& marker_clip(int fps, int gop, bool bframes) {
    // Clips are made once per process and shared by the tests. They are held through unique_ptr so
    // that a reference handed out earlier stays valid when the vector grows and moves its
    // elements.
    static std::vector<std::unique_ptr<MarkerClip>> made;
    for (const auto& c : made)
        if (c->fps == fps && c->gop == gop && c->bframes == bframes) return *c;
    auto c = std::make_unique<MarkerClip>(MarkerClip{fps, gop, bframes, {}, {}});
    c->path = (media().dir / ("marker-" + std::to_string(fps) + "-" + std::to_string(gop) + (bframes ? "-b" : "") +
                              ".mp4"))
                  .string();
    // Key frames must fall on multiples of gop and nowhere else, since the cases place their
    // markers relative to them. Scene-cut detection is off because the luma drops from 202 to 16
    // at every 32nd picture, which could otherwise earn a key frame of its own.
    const std::string x264 = "keyint=" + std::to_string(gop) + ":min-keyint=" + std::to_string(gop) +
                             ":scenecut=0:bframes=" + (bframes ? "2" : "0");
    testing::run_ffmpeg({"-f", "lavfi", "-i",
                         "nullsrc=s=64x64:r=" + std::to_string(fps) + ":d=2.5,geq=lum='16+6*mod(N,32)':cb=128:cr=128",
                         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2.5", "-pix_fmt", "yuv420p",
                         "-c:v", "libx264", "-preset", "veryfast", "-x264-params", x264, "-c:a", "aac", c->path});
    // Decoded to the same form as the worker's sound, 48 kHz stereo floats, so that sample time n
    // is at index 2n in both.
    const std::string pcm = testing::run_ffmpeg({"-i", c->path, "-vn", "-f", "f32le", "-ac", "2", "-ar", "48000", "pipe:1"});
    c->sound.resize(pcm.size() / sizeof(float));
    std::memcpy(c->sound.data(), pcm.data(), c->sound.size() * sizeof(float));
    made.push_back(std::move(c));
    return *made.back();
}

// The frame number (mod 32) a flat picture shows.
int frame_of(std::span<const std::uint8_t> nv12) {
    // Averages the luma plane, the first 64 x 64 bytes. Numbers are 6 levels apart, so a mean that
    // the encode shifted by less than 3 still rounds to the right one: 82.4 gives 66.4 / 6 =
    // 11.07, frame 11. Frames 32 apart look the same, so callers compare modulo 32.
    double sum = 0;
    for (std::size_t i = 0; i < 64 * 64; ++i) sum += nv12[i];
    return static_cast<int>(std::lround((sum / (64 * 64) - 16) / 6)) % 32;
}

TEST(InMarker, FirstPictureIsTheMarkersFrameAndTheSoundStartsAtItsSample) {
    struct Case {
        int fps, gop;
        bool bframes;
        double start;
        int first;  // the frame whose display interval covers the start
    };
    // The expected frame is start x fps rounded down: 0.95 x 30 = 28.5 gives frame 28, and 0.99 x
    // 25 = 24.75 gives 24. Rounding to the nearest frame would give 29 and 25, pictures that are
    // not yet on screen at the marker.
    const Case cases[] = {
        {30, 15, false, 0.0, 0},
        {30, 15, false, 1.0, 30},   // key frame at the marker
        {30, 15, false, 0.95, 28},  // next key frame after the marker
        {30, 15, false, 1.1, 33},   // key frame before the marker
        {30, 15, false, 1.01, 30},  // inside a frame's interval
        {25, 25, false, 1.0, 25},
        {25, 25, false, 0.99, 24},
        {25, 25, false, 1.3, 32},
        {60, 30, false, 1.0, 60},
        {60, 30, false, 0.99, 59},
        {30, 15, true, 1.0, 30},
        {30, 15, true, 0.99, 29},
        {30, 15, true, 1.1, 33},
    };
    const double end = 2.0;
    for (const auto& c : cases) {
        const MarkerClip& clip = marker_clip(c.fps, c.gop, c.bframes);
        const std::string what = std::to_string(c.fps) + " fps" + (c.bframes ? " B" : "") + " from " +
                                 fixed_decimals(c.start, 3);
        auto run = nv12(clip.path, 64, 64, c.start, end);
        ASSERT_TRUE(run.status.ok()) << what;
        // Every picture from the marker's frame to the one before the out marker, in order.
        const int last = static_cast<int>(end * c.fps) - 1;
        // Checked before the contents, as a missing picture would shift all those after it. From
        // 0.95 at 30 fps, frames 28 to 59 make 32 pictures.
        ASSERT_EQ(run.frames.size(), static_cast<std::size_t>(last - c.first + 1)) << what;
        for (std::size_t i = 0; i < run.frames.size(); ++i)
            ASSERT_EQ(frame_of(run.frames[i]), (c.first + static_cast<int>(i)) % 32) << what << ": picture " << i;

        // The sound is ffmpeg's own from the marker's sample to the out marker's. After a seek
        // the AAC decoder's noise substitution runs from another state, so the samples agree to
        // 1e-3, not bit for bit; one sample off would miss by 7e-3 at this tone.
        const auto from = static_cast<std::size_t>(std::lround(c.start * 48000)) * 2;
        // Rounded as whole sample times and then doubled, so the index always lands on a left
        // sample. A start of 0.95 is sample time 45,600, index 91,200. The sound begins there and
        // not at the first picture's time, which is 28 / 30 = 0.933.
        const auto to = static_cast<std::size_t>(std::lround(end * 48000)) * 2;
        ASSERT_EQ(run.audio.size(), to - from) << what;
        for (std::size_t i = 0; i < run.audio.size(); ++i)
            ASSERT_NEAR(run.audio[i], clip.sound[from + i], 1e-3f) << what << ": sample " << i / 2;

        // The prefetch and the encoded path start on the same picture.
        auto pre = qzm_blocking_decode(clip.path, c.start, 64, 64);
        ASSERT_FALSE(pre.empty()) << what;
        EXPECT_EQ(pre[0], run.frames[0]) << what;
        EncodedDecodeJob job;
        job.path = clip.path;
        job.encoder = "libx264";
        job.width = 64;
        job.height = 64;
        job.bitrate_kbps = 2000;
        job.gop_size = 30;
        // The rate is a numerator and a denominator, so 30 fps is 30 over 1.
        job.frame_rate = std::pair{static_cast<std::uint32_t>(c.fps), 1u};
        job.start_secs = c.start;
        job.end_secs = end;
        auto enc = drain<EncodedFrame>(std::move(job), [](EncodedDecodeJob& j) { return run_encoded_decode(j); });
        ASSERT_TRUE(enc.status.ok()) << what;
        // The spans point into enc.frames and copy nothing, so enc has to stay alive and unchanged
        // until the units are decoded.
        std::vector<std::span<const std::uint8_t>> units;
        for (const auto& u : enc.frames) units.emplace_back(u.access_unit);
        auto pictures = testing::decode_units(units, AV_CODEC_ID_H264, 64, 64);
        // An equal count shows that the encoder was flushed at the out marker: a unit left inside
        // it would be missing here. With the count right, the first and last frame numbers pin
        // both ends of the range.
        ASSERT_EQ(pictures.size(), run.frames.size()) << what;
        EXPECT_EQ(frame_of(pictures.front()), c.first % 32) << what;
        EXPECT_EQ(frame_of(pictures.back()), last % 32) << what;
        // Both workers decode the same stretch of sound from the same start, so they must agree
        // bit for bit, without the tolerance needed against ffmpeg's decode of the whole file.
        EXPECT_EQ(enc.audio, run.audio) << what;
    }
}

TEST(InMarker, SoundFromTheFileStartIsFfmpegsToTheSample) {
    // AAC's priming sits in packets before time 0: a seek to 0 would skip them and the first
    // samples would come out silent.
    const MarkerClip& clip = marker_clip(30, 15, false);
    for (const std::string& path : {clip.path, media().av}) {
        const std::string pcm = testing::run_ffmpeg({"-i", path, "-vn", "-f", "f32le", "-ac", "2", "-ar", "48000", "pipe:1"});
        std::vector<float> ref(pcm.size() / sizeof(float));
        std::memcpy(ref.data(), pcm.data(), ref.size() * sizeof(float));
        auto run = nv12(path, 64, 64);
        ASSERT_TRUE(run.status.ok());
        ASSERT_EQ(run.audio.size(), ref.size()) << path;
        // Exact equality is possible here because the decode runs from the beginning, as ffmpeg's
        // does. The pictures are scaled to 64x64 and not looked at.
        EXPECT_EQ(run.audio, ref) << path;
    }
}

TEST(Nv12DecodeThread, AudioLayoutsAreTheSourcesOwn) {
    // Quad with silent front channels: the back pair must reach the stereo mix.
    auto quad = nv12(media().video_quad, 160, 120);
    ASSERT_TRUE(quad.status.ok());
    ASSERT_GT(quad.audio.size(), 40000u);
    float peak = 0;
    for (float s : quad.audio) peak = std::max(peak, std::abs(s));
    EXPECT_GT(peak, 0.1f);

    auto mono = nv12(media().video_mono, 160, 120);
    ASSERT_TRUE(mono.status.ok());
    ASSERT_NEAR(static_cast<double>(mono.audio.size()) / 2, 48000.0, 1024.0);
    float level = 0;
    // Walks the sound in left and right pairs. A mono source must reach both sides equally, and
    // since silence would pass that test too, the peak is measured along the way and must exceed
    // 0.3.
    for (std::size_t f = 0; f + 1 < mono.audio.size(); f += 2) {
        ASSERT_FLOAT_EQ(mono.audio[f], mono.audio[f + 1]);
        level = std::max(level, std::abs(mono.audio[f]));
    }
    EXPECT_GT(level, 0.3f);
}

TEST(Nv12DecodeThread, EverySixthPictureGoesToThePreview) {
    auto slot = std::make_shared<PreviewFrameSlot>();
    // The end lies 1 ms before picture 5 (0.1657 against 0.1667), so pictures 0 to 4 are decoded
    // and the slot must still be empty. The next run ends 1 ms before picture 6 and so lets the
    // sixth picture through.
    auto five = nv12(media().av, 320, 240, 0.0, 5 / 30.0 - 0.001, slot);
    EXPECT_EQ(five.frames.size(), 5u);
    EXPECT_FALSE(slot->frame.has_value());
    auto six = nv12(media().av, 320, 240, 0.0, 6 / 30.0 - 0.001, slot);
    EXPECT_EQ(six.frames.size(), 6u);
    ASSERT_TRUE(slot->frame.has_value());
    // The expected preview is made from the run's own sixth picture by the same store function.
    // This pins which picture is sent, and leaves the preview's conversion itself untested here.
    PreviewFrameSlot expect;
    store_preview_frame(expect, six.frames[5], 320, 240);
    EXPECT_EQ(slot->frame->data, expect.frame->data);
}

TEST(Nv12DecodeThread, BrokenMediaEndsWithItsErrorAndClosedChannels) {
    struct Case {
        std::string path;
        std::string error;  // empty: ends normally
        std::size_t min_frames, max_frames;
    };
    // The damaged files end normally with whatever pictures could be decoded, hence the ranges.
    // The last path has a nul byte inside: as a C string it would stop there and open the good
    // file, so it has to be refused before it reaches libav.
    const Case cases[] = {
        {media().truncated, "", 1, 59},
        {media().garbage_mid, "", 10, 60},
        {media().audio_only, "no video stream in " + media().audio_only, 0, 0},
        {media().empty, "Cannot open input file. (", 0, 0},
        {media().missing, "Cannot open input file. (", 0, 0},
        {media().av + std::string(1, '\0') + "x", "nul byte found in provided data at position: ", 0, 0},
    };
    for (const auto& c : cases) {
        auto run = nv12(c.path, 320, 240);
        if (c.error.empty()) {
            EXPECT_TRUE(run.status.ok()) << c.path << ": " << run.status.error().full();
        } else {
            ASSERT_FALSE(run.status.ok()) << c.path;
            // rfind with position 0 tests for a prefix. The texts that end in an open bracket are
            // followed by details this table does not fix.
            EXPECT_EQ(run.status.error().full().rfind(c.error, 0), 0u) << run.status.error().full();
            // This matters most for the audio-only file: it has sound to send, but the run must
            // fail on the missing video stream before any of it goes out.
            EXPECT_TRUE(run.audio.empty());
        }
        EXPECT_GE(run.frames.size(), c.min_frames) << c.path;
        EXPECT_LE(run.frames.size(), c.max_frames) << c.path;
    }
}

TEST(Nv12DecodeThread, RefusesAnUnusableOutputSizeAndStopsWhenTheConsumerGoes) {
    for (auto [w, h] : {std::pair{3u, 2u}, {320u, 1u}, {0u, 0u}}) {
        auto run = nv12(media().av, w, h);
        ASSERT_FALSE(run.status.ok());
        EXPECT_NE(run.status.error().full().find("refused"), std::string::npos);
        EXPECT_TRUE(run.frames.empty());
        EXPECT_TRUE(run.audio.empty());
    }
    // A consumer that goes away is a normal end, not an error. Besides the three pictures taken,
    // those still waiting in the channel may arrive, so the run holds at most 3 plus the channel's
    // capacity.
    auto early = nv12(media().av, 320, 240, 0, std::nullopt, nullptr, 3);
    EXPECT_TRUE(early.status.ok());
    EXPECT_LT(early.frames.size(), 3u + kFrameChannelCapacity + 1);
}

// --- the encoded path ---

Run<EncodedFrame> encoded(const std::string& encoder, bool hevc, std::optional<double> end = std::nullopt,
                          std::optional<std::pair<std::uint32_t, std::uint32_t>> rate = std::pair{30u, 1u},
                          std::size_t stop_after = SIZE_MAX) {
    // Runs the encoded worker on the 60-picture test clip. Without a rate the job leaves it to the
    // worker to settle one.
    EncodedDecodeJob job;
    job.path = media().av;
    job.encoder = encoder;
    job.hevc = hevc;
    job.width = 320;
    job.height = 240;
    job.bitrate_kbps = 2000;
    job.gop_size = 30;
    job.frame_rate = rate;
    job.end_secs = end;
    return drain<EncodedFrame>(std::move(job), [](EncodedDecodeJob& j) { return run_encoded_decode(j); }, stop_after);
}

// Passes the units on as views of their bytes, in the order they came out, with the picture size
// used by encoded().
std::vector<std::vector<std::uint8_t>> decode_units(const std::vector<EncodedFrame>& units, AVCodecID id) {
    std::vector<std::span<const std::uint8_t>> bytes;
    for (const auto& u : units) bytes.emplace_back(u.access_unit);
    return testing::decode_units(bytes, id, 320, 240);
}

TEST(EncodedDecodeThread, AccessUnitsDecodeBackToTheirPictures) {
    struct Case {
        const char* encoder;
        bool hevc;
        AVCodecID decoder;
    };
    // libx265 takes no NV12: its input is converted to a format it lists.
    for (auto c : {Case{"libx264", false, AV_CODEC_ID_H264}, Case{"libx265", true, AV_CODEC_ID_HEVC}}) {
        auto run = encoded(c.encoder, c.hevc);
        ASSERT_TRUE(run.status.ok()) << c.encoder << ": " << run.status.error().full();
        ASSERT_EQ(run.frames.size(), 60u) << c.encoder;
        for (const auto& u : run.frames) {
            // The four bytes read below need this check first. Annex B units open with a start
            // code of either three bytes (0 0 1) or four (0 0 0 1).
            ASSERT_GE(u.access_unit.size(), 4u);
            const auto& a = u.access_unit;
            EXPECT_TRUE((a[0] == 0 && a[1] == 0 && a[2] == 1) || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 1))
                << c.encoder << ": not Annex B";
            ASSERT_TRUE(u.raw_frame.has_value());
        }
        auto pictures = decode_units(run.frames, c.decoder);
        ASSERT_EQ(pictures.size(), 60u) << c.encoder;
        for (std::size_t i = 0; i < 60; ++i) {
            // Unit i carries the raw picture it was made from, and is compared with the i-th
            // decoded picture. That pairing holds as long as units leave the encoder in picture
            // order. The comparison covers the luma plane and allows a mean difference below 4
            // levels, since the encode is lossy.
            const auto& want = *run.frames[i].raw_frame;
            double err = 0;
            for (std::size_t b = 0; b < 320 * 240; ++b) err += std::abs(int(pictures[i][b]) - int(want[b]));
            EXPECT_LT(err / (320 * 240), 4.0) << c.encoder << " picture " << i;
        }
    }
}

TEST(EncodedDecodeThread, EncoderFailuresAndRefusedRatesCloseAtOnce) {
    struct Case {
        const char* encoder;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> rate;
        std::string error;
    };
    // The texts tell three stages apart: an encoder the build does not contain, one it contains
    // but cannot open on the test machine, and a rate with a zero term. Each must fail before any
    // picture or sound is sent.
    const Case cases[] = {
        {"h264_videotoolbox", std::pair{30u, 1u}, "encoder h264_videotoolbox not found in static build"},
        {"no_such_encoder", std::pair{30u, 1u}, "encoder no_such_encoder not found in static build"},
        {"h264_nvenc", std::pair{30u, 1u}, "Failed to open codec. ("},
        {"libx264", std::pair{0u, 1u}, "frame rate 0/1 refused"},
        {"libx264", std::pair{30u, 0u}, "frame rate 30/0 refused"},
    };
    for (const auto& c : cases) {
        auto run = encoded(c.encoder, false, std::nullopt, c.rate);
        ASSERT_FALSE(run.status.ok()) << c.encoder;
        EXPECT_EQ(run.status.error().full().rfind(c.error, 0), 0u) << run.status.error().full();
        EXPECT_TRUE(run.frames.empty());
        EXPECT_TRUE(run.audio.empty());
    }
}

TEST(EncodedDecodeThread, OnePictureClipFlushesAndAnEarlyStopEnds) {
    // The end at 0.0323 lets in picture 0 alone. An encoder may hold its first unit until a second
    // picture arrives, so here the unit can depend on the flush at the end.
    auto one = encoded("libx264", false, 1 / 30.0 - 0.001);
    ASSERT_TRUE(one.status.ok());
    ASSERT_EQ(one.frames.size(), 1u);
    EXPECT_TRUE(one.frames[0].raw_frame.has_value());
    // With no rate given the run must still work. The end at 0.2 is the time of picture 6, which
    // is left out, so pictures 0 to 5 give six units.
    auto rate_of_stream = encoded("libx264", false, 0.2, std::nullopt);
    EXPECT_TRUE(rate_of_stream.status.ok());
    EXPECT_EQ(rate_of_stream.frames.size(), 6u);
    auto early = encoded("libx264", false, std::nullopt, std::pair{30u, 1u}, 2);
    EXPECT_TRUE(early.status.ok());
    EXPECT_LT(early.frames.size(), 2u + kFrameChannelCapacity + 1);
}

TEST(LinkEncoder, FirstUnitComesWithinTwoPicturesAndEachPictureGivesOne) {
    for (const std::string name : {"libx264", "libx265"}) {
        const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
        ASSERT_NE(codec, nullptr) << name;
        LinkEncoderSettings s;
        s.width = 1280;
        s.height = 720;
        s.frame_rate = AVRational{30, 1};
        s.bitrate_kbps = 4000;
        s.gop_size = 30;
        s.pix_fmt = choose_encoder_input_format(codec);
        auto opened = open_link_encoder(codec, s);
        ASSERT_TRUE(opened) << name << ": " << opened.error().full();
        AVCodecContext* enc = opened.value().get();
        EXPECT_EQ(enc->gop_size, 30);
        EXPECT_EQ(enc->bit_rate, 4'000'000);
        FramePtr pic = make_frame();
        PacketPtr pkt = make_packet();
        pic->format = s.pix_fmt;
        pic->width = s.width;
        pic->height = s.height;
        ASSERT_GE(av_frame_get_buffer(pic.get(), 0), 0);
        std::vector<int> pictures_in_at_unit;  // for each unit out, the pictures sent by then
        int sent = 0;
        for (int i = 0; i < 12; ++i) {
            // The encoder may still hold a reference to the buffer sent in the last round. This
            // call gives the frame a buffer of its own in that case, so that the new luma does not
            // overwrite a picture waiting to be encoded.
            ASSERT_GE(av_frame_make_writable(pic.get()), 0);
            // The loop stops at the first missing plane, so it serves NV12 with two planes and
            // planar 4:2:0 with three. Chroma planes have half the rows. The luma rises by 10 per
            // picture, from 16 to 126.
            for (int p = 0; p < 3 && pic->data[p]; ++p)
                std::memset(pic->data[p], p == 0 ? 16 + 10 * i : 128, static_cast<std::size_t>(pic->linesize[p]) * (p ? s.height / 2 : s.height));
            pic->pts = i;
            ASSERT_GE(avcodec_send_frame(enc, pic.get()), 0) << name;
            ++sent;
            // Takes every unit that is ready before the next picture goes in, so that the count
            // recorded with a unit is the number of pictures it had to wait for.
            while (avcodec_receive_packet(enc, pkt.get()) >= 0) {
                EXPECT_EQ(pkt->pts, pkt->dts) << name << ": a unit out of picture order";
                pictures_in_at_unit.push_back(sent);
                av_packet_unref(pkt.get());
            }
        }
        ASSERT_FALSE(pictures_in_at_unit.empty()) << name << ": 12 pictures in, no unit out";
        EXPECT_LE(pictures_in_at_unit.front(), 2) << name;
        // From then on one unit per picture: the encoder holds nothing back.
        EXPECT_GE(pictures_in_at_unit.size(), static_cast<std::size_t>(12 - pictures_in_at_unit.front())) << name;
    }
}

TEST(JitterLine, ReportsSlowPictures) {
    struct Case {
        double dec, scale, enc;
        bool logged;
    };
    // The total alone does not decide: 25 + 1 + 1 = 27 ms is logged for its slow decode and 1 + 1
    // + 21 = 23 ms for its slow encode, while 10 + 10 + 10 = 30 and 20 + 0 + 13 = 33 are not. 1 +
    // 31.5 + 1 = 33.5 is.
    for (auto c : {Case{25, 1, 1, true}, Case{10, 10, 10, false}, Case{1, 1, 21, true}, Case{1, 31.5, 1, true},
                   Case{20, 0, 13, false}}) {
        auto line = jitter_line(7, c.dec, c.scale, c.enc);
        EXPECT_EQ(!line.empty(), c.logged) << c.dec << " " << c.scale << " " << c.enc;
    }
    // The values are printed to one decimal, and exact halves go to the even digit: 1.25 becomes
    // 1.2 and the total of 28.25 becomes 28.2.
    EXPECT_EQ(jitter_line(7, 25, 1.25, 2), "[QZM-JITTER] producer f7: dec=25.0 scale=1.2 enc=2.0 total=28.2ms");
}

}  // namespace
}  // namespace ruze::playback
