// Figures of the playback engine, each beside a reference measured in the same run on the same
// input: NV12 decoding (beside ffmpeg with one thread and with its default threads), a 720p clip
// fitted to 1080p (beside ffmpeg's scale filter), decoding plus libx264 encoding at 1080p30, the
// whole-clip audio decode (beside ffmpeg's own conversion) and one preview JPEG.
//
// Default: 10 s video clips and 1 min of audio. --full: 60 s clips and 10 min of audio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "playback/audio_cache.h"
#include "playback/decode_threads.h"
#include "playback/ffmpeg_pipe.h"
#include "playback/preview_frame.h"
#include "bench_tools.h"

using namespace ruze::playback;
namespace fs = std::filesystem;

namespace {

using bench::seconds;

// The benchmark cannot go on without its inputs.
void ffmpeg(const std::vector<std::string>& args) {
    if (!bench::ffmpeg(args)) std::exit(1);
}

// The best of three runs: the machine is shared, and the least disturbed run is the fairest.
double best_of_3(const std::function<void()>& fn) {
    // Larger than any real time, so the first run always replaces it.
    double best = 1e30;
    for (int i = 0; i < 3; ++i) best = std::min(best, seconds(fn));
    return best;
}

// Runs one decode job on a worker thread and returns how many F it delivered. The calling thread
// takes the frames while a second thread empties the audio, since a bounded channel that nobody
// reads would fill up. Both loops stop when receive() yields nothing, so the body must bring both
// channels to their end, or drain never returns.
template <class F, class Job, class Body>
std::size_t drain(Job job, Body body) {
    auto frames = std::make_shared<ruze::core::BoundedChannel<F>>(kFrameChannelCapacity);
    auto audio = std::make_shared<PcmBlockChannel>(kAudioChannelCapacity);
    job.frames = frames;
    job.audio = audio;
    // The thread holds the job and the body by reference, which is valid because drain joins it
    // before they go out of scope.
    std::thread worker([&] { body(job); });
    std::thread listener([&] {
        while (audio->receive()) {
        }
    });
    std::size_t n = 0;
    while (frames->receive()) ++n;
    worker.join();
    listener.join();
    return n;
}

// The output is 1920x1080 whatever the input, so the same function measures plain decoding with
// the 1080p clip and decoding plus fitting with the 720p one. Its time includes setting up the
// channels and threads.
std::size_t decode_nv12(const std::string& path) {
    Nv12DecodeJob job;
    job.path = path;
    job.width = 1920;
    job.height = 1080;
    return drain<Nv12Frame>(std::move(job), [](Nv12DecodeJob& j) { run_nv12_decode(j); });
}

// Bitrate, GOP and encoder match the ffmpeg command main times beside it. At 30/1, a GOP of 60
// frames lasts 2 s.
std::size_t decode_encode(const std::string& path) {
    EncodedDecodeJob job;
    job.path = path;
    job.encoder = "libx264";
    job.width = 1920;
    job.height = 1080;
    job.frame_rate = std::pair{30u, 1u};
    job.bitrate_kbps = 8000;
    job.gop_size = 60;
    return drain<EncodedFrame>(std::move(job), [](EncodedDecodeJob& j) { run_encoded_decode(j); });
}

// Both ours and ref are times in seconds, so the ratio is above 1 when ours is faster: 300 frames
// in 2 s against 3 s print 150 fps, 100 fps and ratio 1.50.
void row(const char* what, double frames, double ours, double ref, const char* ref_name) {
    std::printf("%-34s %8.1f fps   %-34s %8.1f fps   ratio %.2f\n", what, frames / ours, ref_name, frames / ref,
                ref / ours);
}

// Takes its own copy to sort and needs at least one sample. With 1000 samples, p50 is the element
// at index 500 and p99 the one at 990.
void percentiles(const char* what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    std::printf("%-34s p50 %7.1f us  p99 %7.1f us  max %7.1f us\n", what, us[us.size() / 2], us[us.size() * 99 / 100],
                us.back());
}

}  // namespace

int main(int argc, char** argv) {
    const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
    const int clip_secs = full ? 60 : 10;
    const int audio_secs = full ? 600 : 60;
    // The process id keeps runs going on at the same time out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("ruze-playback-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string c1080 = (dir / "c1080.mp4").string(), c720 = (dir / "c720.mp4").string(),
                      aac = (dir / "a.m4a").string();
    std::printf("making %d s 1080p30 and 720p30 H.264 clips and %d s of 44.1 kHz AAC ...\n", clip_secs, audio_secs);
    const std::string d = std::to_string(clip_secs);
    // This clip carries sound as well, so decoding it also gives the audio side of drain work; the
    // 720p clip below has none.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=" + d, "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=" + d, "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
            "yuv420p", "-c:a", "aac", c1080});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=" + d, "-c:v", "libx264", "-preset",
            "veryfast", "-pix_fmt", "yuv420p", c720});
    // Made at 44.1 kHz so that the decode to 48 kHz has to resample.
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(audio_secs), "-ac",
            "2", "-c:a", "aac", aac});
    // Both video clips run at 30 fps, so one count serves all the rows: 300 frames by default,
    // 1800 with --full.
    const double frames = 30.0 * clip_secs;

    std::printf("\n-- NV12 decode, 1080p30 H.264 with AAC, output 1920x1080 (best of 3) --\n");
    const double ours = best_of_3([&] { decode_nv12(c1080); });
    // Options in pre come before -i and so apply to reading the input, such as the decoder's
    // threads; those in post apply to the output. The time covers the whole ffmpeg process, its
    // start included.
    const auto ff = [&](std::vector<std::string> pre, const std::string& in, std::vector<std::string> post) {
        std::vector<std::string> a = pre;
        a.push_back("-i");
        a.push_back(in);
        a.insert(a.end(), post.begin(), post.end());
        return best_of_3([&] { ffmpeg(a); });
    };
    // ffmpeg still has to produce every NV12 picture, but no disk write enters the time.
    const std::vector<std::string> raw_out{"-f", "rawvideo", "-pix_fmt", "nv12", "/dev/null"};
    const double ff1 = ff({"-threads", "1"}, c1080, raw_out);
    const double ffn = ff({}, c1080, raw_out);
    row("ours (one decode thread)", frames, ours, ff1, "ffmpeg -threads 1");
    row("ours (one decode thread)", frames, ours, ffn, "ffmpeg default threads");

    std::printf("\n-- 720p30 fitted to 1920x1080 --\n");
    const double fit = best_of_3([&] { decode_nv12(c720); });
    std::vector<std::string> scaled{"-vf", "scale=1920:1080:flags=bilinear", "-f", "rawvideo", "-pix_fmt", "nv12",
                                    "/dev/null"};
    // The scale filter has a thread setting of its own, so both are held to one.
    const double fit1 = ff({"-threads", "1", "-filter_threads", "1"}, c720, scaled);
    const double fitn = ff({}, c720, scaled);
    row("ours fitted", frames, fit, fit1, "ffmpeg -threads 1 scale");
    row("ours fitted", frames, fit, fitn, "ffmpeg default threads scale");

    std::printf("\n-- decode + libx264 encode at 1080p30, 8 Mbit/s, GOP 60 (one run) --\n");
    std::size_t units = 0;
    const double enc = seconds([&] { units = decode_encode(c1080); });
    const double ffenc = seconds([&] {
        // Here -threads 1 stands before -i and limits the decoder, not libx264. -an drops the
        // sound and -bf 0 turns B-frames off.
        ffmpeg({"-threads", "1", "-i", c1080, "-an", "-c:v", "libx264", "-b:v", "8M", "-g", "60", "-bf", "0", "-f",
                "null", "/dev/null"});
    });
    // Dividing the rate by the clip's 30 fps gives the speed against real time: 300 frames in 5 s
    // are 60 fps, or 2.00x.
    std::printf("%-34s %8.1f fps   %.2fx real time (%zu units)\n", "ours decode+encode", frames / enc,
                frames / enc / 30.0, units);
    std::printf("%-34s %8.1f fps   %.2fx real time\n", "ffmpeg same encoder settings", frames / ffenc,
                frames / ffenc / 30.0);

    std::printf("\n-- whole-clip audio decode, %d s of 44.1 kHz AAC to 48 kHz stereo float --\n", audio_secs);
    std::size_t samples = 0;
    const double ad = seconds([&] { samples = decode_audio_file(aac).value().size(); });
    const double adf = seconds([&] { ffmpeg({"-i", aac, "-ar", "48000", "-ac", "2", "-f", "f32le", "/dev/null"}); });
    std::printf("%-34s %8.2f s  (%.0fx real time)   ffmpeg %8.2f s  (%.0fx)   ratio %.2f\n", "decode_audio_file", ad,
                audio_secs / ad, adf, audio_secs / adf, adf / ad);
    // A sample is one float of one channel, 4 bytes. A minute at 48 kHz stereo is 5,760,000
    // samples, about 23.0 MB.
    std::printf("%-34s %8.1f MB per minute of audio (%zu samples)\n", "cache size",
                samples * 4.0 / 1e6 / (audio_secs / 60.0), samples);

    std::printf("\n-- preview frame: reduce 1920x1080 to 160x90, convert, JPEG (1000 runs) --\n");
    // NV12 takes a full-size luma plane and half as much again for chroma: 3,110,400 bytes here.
    std::vector<std::uint8_t> pic(1920 * 1080 * 3 / 2);
    for (std::size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<std::uint8_t>(i * 7);
    PreviewFrameSlot slot;
    std::vector<double> store_us, reply_us, copy_us;
    // 160 * 90 * 3 / 2 = 21,600 bytes, the size of the reduced picture in NV12.
    std::vector<std::uint8_t> sink(21600);
    for (int i = 0; i < 1000; ++i) {
        // Storing comes first in each round, so the handler replies from a slot already filled.
        // The factor 1e6 turns seconds into microseconds.
        store_us.push_back(seconds([&] { store_preview_frame(slot, pic, 1920, 1080); }) * 1e6);
        reply_us.push_back(seconds([&] { preview_frame_handler(&slot); }) * 1e6);
        // The source moves on one byte per round and stays well inside pic: the last copy ends at
        // byte 999 + 21,600.
        copy_us.push_back(seconds([&] { std::memcpy(sink.data(), pic.data() + i, sink.size()); }) * 1e6);
    }
    percentiles("store_preview_frame (reduce)", store_us);
    percentiles("preview_frame_handler (RGB+JPEG)", reply_us);
    percentiles("reference: memcpy of 21,600 bytes", copy_us);
    std::printf("JPEG bytes: %zu\n", preview_frame_handler(&slot).body.size());

    fs::remove_all(dir);
    return 0;
}
