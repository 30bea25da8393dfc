// Fire to first sound on the audio sender: the time from queuing a Play to the first block that
// carries the clip's samples, for a clip that is not cached (a fresh cache each fire: it streams)
// beside the same clip cached. The block schedule alone puts a fire 0 to 33.3 ms before its
// block, so the cached fire is the reference for what the schedule costs.
//
//   qzm_sender_audio_fire_bench [--full]   (default 10 s and 5 min clips; --full adds 30 min)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "playback/audio_cache.h"
#include "playback/ffmpeg_pipe.h"
#include "qzm_sender/mixer.h"
#include "audio_task.h"
#include "sound_only_link.h"

using namespace ruze::qzm_sender;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Notes when the first block with sound after the fire goes out; someone "listens", so the
// loop never goes quiet.
class SoundLink : public SoundOnlyLink {
public:
    std::mutex mu;
    Clock::time_point fired{}, first_sound{};
    void arm() {
        std::lock_guard lock(mu);
        fired = Clock::now();
        first_sound = {};
    }
    void send_audio(std::uint64_t, std::span<const float> a) override {
        const bool sound = std::any_of(a.begin(), a.end(), [](float v) { return v != 0.0f; });
        std::lock_guard lock(mu);
        if (sound && first_sound == Clock::time_point{} && fired != Clock::time_point{}) first_sound = Clock::now();
    }
    double latency_ms() {
        std::lock_guard lock(mu);
        if (first_sound == Clock::time_point{}) return -1;
        return std::chrono::duration<double, std::milli>(first_sound - fired).count();
    }
};

// One audio sender task; the caller varies the fire's phase against the 33.3 ms blocks by
// letting the loop settle for a while before the first fire.
struct Sender : AudioTask<SoundLink> {
    explicit Sender(int settle_ms = 100) { std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms)); }
    double fire(const std::string& path) {
        link->arm();
        QzmCommand::Play p;
        p.path = path;
        p.clip_id = "bed";
        queue->send(QzmCommand{p});
        const auto give_up = Clock::now() + std::chrono::seconds(60);
        while (link->latency_ms() < 0 && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double ms = link->latency_ms();
        queue->send(QzmCommand{QzmCommand::Stop{}});
        return ms;
    }
};

void print(const char* what, const std::vector<double>& ms) { print_ms(what, ms); }

bool make(const std::string& path, int secs) {
    ruze::playback::FfmpegPipe tool;
    if (!tool.start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(secs), "-ac", "2",
                               "-c:a", "aac", "-aac_coder", "fast", "-b:a", "128k", path})
             .empty())
        return false;
    tool.read_all();
    tool.wait();
    return fs::exists(path);
}

}  // namespace

int main(int argc, char** argv) {
    const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
    std::vector<std::pair<const char*, int>> lengths{{"10 s", 10}, {"5 min", 300}};
    if (full) lengths.push_back({"30 min", 1800});
    fs::path dir = fs::temp_directory_path() / ("ruze-audio-fire-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    constexpr int kFires = 10;
    std::printf("fire -> first block with the clip's sound, 48 kHz stereo AAC, %d fires each\n", kFires);
    for (auto [name, secs] : lengths) {
        const std::string path = (dir / ("clip_" + std::to_string(secs) + ".m4a")).string();
        if (!make(path, secs)) {
            std::fprintf(stderr, "ffmpeg could not make %s\n", path.c_str());
            fs::remove_all(dir);
            return 1;
        }
        std::vector<double> uncached, cached;
        for (int i = 0; i < kFires; ++i) {
            Sender s(100 + 37 * i % 34);  // a fresh cache: the clip is not cached
            uncached.push_back(s.fire(path));
        }
        {
            Sender s;
            s.fire(path);
            const auto give_up = Clock::now() + std::chrono::seconds(120);
            while (!ruze::playback::audio_cache_get(*s.cache, path) && Clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (int i = 0; i < kFires; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(40 + 37 * i % 34));  // vary the phase
                cached.push_back(s.fire(path));
            }
        }
        std::printf("%s clip:\n", name);
        print("uncached (streamed)", uncached);
        print("reference: cached", cached);
    }
    fs::remove_all(dir);
    return 0;
}
