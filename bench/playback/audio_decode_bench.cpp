// The whole-clip audio decode (what fills the decoded-audio cache) beside ffmpeg converting the
// same file to 48 kHz stereo float, for AAC and MP3 at 44.1 and 48 kHz, at growing lengths: the
// time per minute of audio should stay flat (linear growth), and at 48 kHz, where nothing is
// resampled, the decode should keep up with ffmpeg.
//
//   playback_audio_decode_bench [--full]   (default 1 and 10 minutes; --full adds 60 minutes)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <unistd.h>

#include "playback/audio_cache.h"
#include "bench_tools.h"
#include "playback/ffmpeg_pipe.h"

using namespace ruze::playback;
namespace fs = std::filesystem;

namespace {

using bench::ffmpeg;
using bench::seconds;

// What holding the decoded clip costs by itself: allocating that many bytes and touching each
// page once (ffmpeg writes to /dev/null and holds nothing).
double touch_seconds(std::size_t bytes) {
    return seconds([&] {
        std::vector<char> v(bytes);
        asm volatile("" : : "r"(v.data()) : "memory");
    });
}

// The better of two runs: the machine is shared, and the less disturbed run is the fairer.
double best_of_2(const std::function<void()>& fn) { return std::min(seconds(fn), seconds(fn)); }

struct Input {
    std::string codec;  // "aac" or "mp3"
    int rate = 48000;
    int minutes = 1;
    std::string path;
};

}  // namespace

int main(int argc, char** argv) {
    const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
    std::vector<int> lengths{1, 10};
    if (full) lengths.push_back(60);
    fs::path dir = fs::temp_directory_path() / ("ruze-audio-decode-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    std::vector<Input> inputs;
    for (const char* codec : {"aac", "mp3"})
        for (int rate : {44100, 48000})
            for (int m : lengths) {
                Input in{codec, rate, m, {}};
                in.path = (dir / (std::string(codec) + "_" + std::to_string(rate) + "_" + std::to_string(m) +
                                  (in.codec == "aac" ? ".m4a" : ".mp3")))
                              .string();
                inputs.push_back(in);
            }
    std::printf("making %zu stereo clips with lavfi (AAC and MP3, 44.1 and 48 kHz) ...\n", inputs.size());
    {
        std::vector<std::future<bool>> making;
        for (const auto& in : inputs) {
            std::vector<std::string> args{"-f", "lavfi", "-i",
                                          "sine=frequency=440:sample_rate=" + std::to_string(in.rate) +
                                              ":duration=" + std::to_string(in.minutes * 60),
                                          "-ac", "2"};
            if (in.codec == "aac") {
                args.insert(args.end(), {"-c:a", "aac", "-aac_coder", "fast", "-b:a", "128k"});
            } else {
                args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "128k"});
            }
            args.push_back(in.path);
            making.push_back(std::async(std::launch::async, [args] { return ffmpeg(args); }));
        }
        for (auto& m : making)
            if (!m.get()) {
                std::fprintf(stderr, "ffmpeg could not make the inputs\n");
                fs::remove_all(dir);
                return 1;
            }
    }

    std::printf("\nwhole-clip decode to 48 kHz stereo float (best of 2) beside "
                "`ffmpeg -i FILE -f f32le -ar 48000 -ac 2 /dev/null`\n");
    std::printf("%-5s %6s %5s  %10s %10s  %10s %10s  %8s  %9s\n", "codec", "rate", "min", "ours s", "ours s/min",
                "ffmpeg s", "ff s/min", "speed", "touch s");
    for (const auto& in : inputs) {
        std::size_t samples = 0;
        const double ours = best_of_2([&] {
            auto r = decode_audio_file(in.path);
            samples = r ? r.value().size() : 0;
        });
        const double ff = best_of_2(
            [&] { ffmpeg({"-i", in.path, "-f", "f32le", "-ar", "48000", "-ac", "2", "/dev/null"}); });
        const double touch = touch_seconds(samples * sizeof(float));
        std::printf("%-5s %6d %5d  %10.3f %10.4f  %10.3f %10.4f  %7.2fx  %9.3f   (%.1f min decoded)\n",
                    in.codec.c_str(), in.rate, in.minutes, ours, ours / in.minutes, ff, ff / in.minutes, ff / ours, touch,
                    double(samples) / 96000.0 / 60.0);
    }
    std::printf("speed: ffmpeg's time / ours (above 1.0: faster than ffmpeg); touch: allocating and first\n"
                "touching the decoded clip's bytes alone, part of ours (ffmpeg writes to /dev/null)\n");
    fs::remove_all(dir);
    return 0;
}
