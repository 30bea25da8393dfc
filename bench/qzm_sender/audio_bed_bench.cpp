// Long uncached beds fired into a mix while another bed plays, on the real audio sender task,
// cache and streaming decoder: fire to the bed's first block, blocks sent later than one block
// period after their due time, blocks of the fired bed that were silence after its first sound,
// and the growth of the process's peak RSS while the bed plays. Each beside a same-run
// reference: the first block of a cached clip, and the same stretch with the first bed alone.
//
//   qzm_sender_audio_bed_bench [seconds]   (default 60 s of play per bed)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "playback/audio_cache.h"
#include "playback/ffmpeg_pipe.h"
#include "qzm_sender/mixer.h"
#include "audio_task.h"
#include "sound_only_link.h"

using namespace ruze::qzm_sender;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// The first bed sounds on the left only, the fired beds on the right only: a block's right
// channel tells whether the fired bed was heard in it.
class BedLink : public SoundOnlyLink {
public:
    std::mutex mu;
    Clock::time_point start = Clock::now(), fired{}, first_right{};  // made before its task starts
    std::size_t late = 0, blocks = 0, right_gaps = 0;
    void arm() {
        std::lock_guard lock(mu);
        fired = Clock::now();
        first_right = {};
        late = blocks = right_gaps = 0;
    }
    void send_audio(std::uint64_t ts, std::span<const float> a) override {
        const auto now = Clock::now();
        bool right = false;
        for (std::size_t i = 1; i < a.size(); i += 2) right |= a[i] != 0.0f;
        std::lock_guard lock(mu);
        ++blocks;
        if (now - (start + std::chrono::nanoseconds(ts)) > std::chrono::nanoseconds(kBlockNs)) ++late;
        if (fired == Clock::time_point{}) return;
        if (right && first_right == Clock::time_point{}) first_right = now;
        if (!right && first_right != Clock::time_point{}) ++right_gaps;
    }
    double first_ms() {
        std::lock_guard lock(mu);
        if (first_right == Clock::time_point{}) return -1;
        return std::chrono::duration<double, std::milli>(first_right - fired).count();
    }
};

struct Sender : AudioTask<BedLink> {
    void mix(const std::string& id, const std::string& path, bool loop) {
        QzmCommand::MixClip m;
        m.clip_id = id;
        m.path = path;
        m.loop_enabled = loop;
        queue->send(QzmCommand{m});
    }
    void stop(const std::string& id) { queue->send(QzmCommand{QzmCommand::StopMixClip{id}}); }
};

void print(const char* what, const std::vector<double>& ms) { print_ms(what, ms, 40); }

bool make(const std::string& path, int secs, bool left) {
    const std::string tone = std::string("aevalsrc=") + (left ? "0.3*sin(2*PI*330*t)|0" : "0|0.3*sin(2*PI*550*t)") +
                             ":s=48000:d=" + std::to_string(secs);
    ruze::playback::FfmpegPipe tool;
    if (!tool.start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i", tone,
                               "-c:a", "aac", "-aac_coder", "fast", "-b:a", "96k", path})
             .empty())
        return false;
    tool.read_all();
    tool.wait();
    return fs::exists(path);
}

// Resident and peak resident set of this process in MiB.
double rss_mib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::string(key).size()) / 1024.0;
    return 0;
}

struct Play {
    std::size_t late = 0, blocks = 0, gaps = 0;
    double rss_growth = 0, peak_growth = 0;
};

// Plays `path` (when given) into a mix with the first bed for `secs` seconds; samples the RSS
// every 100 ms.
Play play_for(Sender& s, const std::string& path, int secs) {
    const double before = rss_mib("VmRSS:"), hwm_before = rss_mib("VmHWM:");
    s.link->arm();
    if (!path.empty()) s.mix("bed", path, false);
    double top = before;
    const auto until = Clock::now() + std::chrono::seconds(secs);
    while (Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        top = std::max(top, rss_mib("VmRSS:"));
    }
    Play p;
    {
        std::lock_guard lock(s.link->mu);
        p.late = s.link->late;
        p.blocks = s.link->blocks;
        p.gaps = s.link->right_gaps;
    }
    p.rss_growth = top - before;
    p.peak_growth = std::max(0.0, rss_mib("VmHWM:") - hwm_before);
    if (!path.empty()) s.stop("bed");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return p;
}

double fire_once(Sender& s, const std::string& path) {
    s.link->arm();
    s.mix("bed", path, false);
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (s.link->first_ms() < 0 && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double ms = s.link->first_ms();
    s.stop("bed");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int secs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    fs::path dir = fs::temp_directory_path() / ("ruze-audio-bed-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string first = (dir / "first_10s.m4a").string();
    const std::string five = (dir / "bed_5min.m4a").string(), thirty = (dir / "bed_30min.m4a").string();
    const std::string short_clip = (dir / "short_10s.m4a").string();
    std::printf("making the beds (lavfi, AAC 48 kHz stereo)...\n");
    std::fflush(stdout);
    if (!make(first, 10, true) || !make(short_clip, 10, false) || !make(five, 300, false) || !make(thirty, 1800, false)) {
        std::fprintf(stderr, "ffmpeg could not make the beds\n");
        fs::remove_all(dir);
        return 1;
    }
    constexpr int kFires = 20;
    std::printf("fire -> first block of the fired bed, %d fires each, a looping 10 s bed playing (cached)\n", kFires);
    std::vector<std::pair<const char*, std::string>> beds{{"5 min", five}, {"30 min", thirty}};
    for (auto& [name, path] : beds) {
        std::vector<double> ms;
        for (int i = 0; i < kFires; ++i) {
            Sender s;  // a fresh cache: the bed is not cached
            s.mix("first", first, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + 37 * i % 34));
            ms.push_back(fire_once(s, path));
        }
        print((std::string("uncached ") + name + " bed").c_str(), ms);
    }
    {
        Sender s;
        s.mix("first", first, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fire_once(s, short_clip);  // fills the cache
        const auto give_up = Clock::now() + std::chrono::seconds(60);
        while (!ruze::playback::audio_cache_get(*s.cache, short_clip) && Clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<double> ms;
        for (int i = 0; i < kFires; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40 + 37 * i % 34));
            ms.push_back(fire_once(s, short_clip));
        }
        print("reference: cached 10 s clip", ms);
    }

    std::printf("\n%d s of play (blocks later than one 33.3 ms period after their due time; fired bed's silent\n"
                "blocks after its first sound; RSS growth over the play, sampled every 100 ms, and peak-RSS growth)\n",
                secs);
    auto row = [](const char* what, const Play& p) {
        std::printf("  %-34s blocks %5zu  late %3zu  bed silent %3zu  RSS +%6.1f MiB  peak +%6.1f MiB\n", what,
                    p.blocks, p.late, p.gaps, p.rss_growth, p.peak_growth);
    };
    for (auto& [name, path] : beds) {
        Sender s;
        s.mix("first", first, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        row((std::string("uncached ") + name + " bed fired").c_str(), play_for(s, path, secs));
    }
    {
        Sender s;
        s.mix("first", first, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        row("reference: the first bed alone", play_for(s, "", secs));
    }
    fs::remove_all(dir);
    return 0;
}
