// Memory on the live path while a 1080p30 clip loops: minor page faults a second and resident
// memory of this process after a warm-up, on the raw link alone (FEC 4, one loopback receiver
// that drains its socket, and the shared-memory ring), on the raw link with the NDI output (the
// test runtime, which reads every picture), and on the H.264 link with NDI; beside ffmpeg
// looping the same file to a null output in the same run (`ffmpeg -re -stream_loop -1 -i clip
// -f null -`), measured on that child process alone.
// The heap is tuned as the application tunes it (core/heap_tuning.h) unless --default-heap.
//   qzm_sender_steady_memory_bench [--warm S] [--seconds S] [--default-heap]   (defaults 12 and 20:
//   the warm-up covers the first loop of the 10 s clip)
// Soak: --soak-minutes M [--step-seconds S] [--soak-h264] [--seed N] fires short clips of
// different lengths and sizes at random on the link and NDI together (intervals of 0.5-8 s, so
// some fires replace a playing clip and some let it end; a few loop, a few are stops) and prints,
// per step (default 300 s), RSS, anonymous memory, threads and descriptors of this process, then
// the growth an hour over the first and the last step. Its reference is one idle step of the same
// rig before the first fire. The link is raw unless --soak-h264.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/qzm/qzm_peer.h"
#include "live_rigs.h"
#include "core/heap_tuning.h"
#include "core/host.h"
#include "output/ndi_worker.h"
#include "playback/encoder.h"
#include "qzm_sender/program_sender.h"

namespace {

using namespace ruze;
using namespace ruze::qzm_sender;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t kW = 1920, kH = 1080;

using bench::run;
using bench::spawn;

struct Sample {
    double minflt = 0;  // minor faults so far
    double rss_mb = 0;
};

// Field 10 of /proc/PID/stat and VmRSS of /proc/PID/status.
Sample sample_of(const std::string& pid) {
    Sample s;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close != std::string::npos) {
        std::vector<std::string> f;
        std::string field;
        for (char c : text.substr(close + 2)) {
            if (c == ' ') {
                f.push_back(field);
                field.clear();
            } else {
                field += c;
            }
        }
        if (f.size() > 7) s.minflt = std::stod(f[7]);  // field 10 counts from the state (field 3)
    }
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) s.rss_mb = std::stod(line.substr(6)) / 1024.0;
    return s;
}

struct Figures {
    std::vector<double> faults_per_s;  // per 5 s step
    double rss_first = 0, rss_last = 0, rss_peak = 0;
    std::vector<std::pair<double, std::string>> by_thread;  // faults over the window, most first
};

// Minor faults so far of each thread of the process, with its name.
std::map<std::string, std::pair<std::string, double>> thread_faults(const std::string& pid) {
    std::map<std::string, std::pair<std::string, double>> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc/" + pid + "/task", ec)) {
        const std::string tid = e.path().filename();
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out[tid] = {name, sample_of(pid + "/task/" + tid).minflt};
    }
    return out;
}

// Samples the process every 5 s over `seconds` after `warm`.
Figures watch(const std::string& pid, int warm, int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(warm));
    Figures f;
    const auto threads_before = thread_faults(pid);
    Sample prev = sample_of(pid);
    f.rss_first = f.rss_last = f.rss_peak = prev.rss_mb;
    for (int t = 0; t < seconds; t += 5) {
        const int step = std::min(5, seconds - t);
        std::this_thread::sleep_for(std::chrono::seconds(step));
        Sample now = sample_of(pid);
        f.faults_per_s.push_back((now.minflt - prev.minflt) / step);
        f.rss_last = now.rss_mb;
        f.rss_peak = std::max(f.rss_peak, now.rss_mb);
        prev = now;
    }
    for (auto& [tid, t] : thread_faults(pid)) {
        auto was = threads_before.find(tid);
        const double d = t.second - (was == threads_before.end() ? 0.0 : was->second.second);
        if (d > 0) f.by_thread.emplace_back(d, t.first + (was == threads_before.end() ? " (new)" : ""));
    }
    std::sort(f.by_thread.rbegin(), f.by_thread.rend());
    return f;
}

void print(const char* what, const Figures& f) {
    std::vector<double> v = f.faults_per_s;
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    std::printf("%-38s faults/s mean %7.1f  p50 %7.1f  max %7.1f   RSS %6.1f -> %6.1f MB (peak %6.1f, %+.1f)\n", what,
                v.empty() ? 0 : sum / double(v.size()), v.empty() ? 0 : v[v.size() / 2], v.empty() ? 0 : v.back(),
                f.rss_first, f.rss_last, f.rss_peak, f.rss_last - f.rss_first);
    for (std::size_t i = 0; i < f.by_thread.size() && i < 4; ++i)
        std::printf("    %-20s %8.0f faults in the window\n", f.by_thread[i].second.c_str(), f.by_thread[i].first);
    std::fflush(stdout);
}

// A loopback receiver that keeps itself admitted and reads every datagram into one buffer.
class DrainingReceiver {
public:
    explicit DrainingReceiver(std::uint16_t ctrl_port) : peer_("127.0.0.1", 8 << 20) {
        peer_.set_target(ctrl_port);
        ok = peer_.handshake().has_value();
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "bench receiver");
            std::vector<std::uint8_t> buf(65536);
            auto hello_at = std::chrono::steady_clock::now() + 2s;
            while (!stop_) {
                if (std::chrono::steady_clock::now() > hello_at) {
                    peer_.hello();
                    hello_at += 2s;
                }
                pollfd p{peer_.fd(), POLLIN, 0};
                if (::poll(&p, 1, 20) > 0)
                    while (::recv(peer_.fd(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) ++datagrams;
            }
        });
    }
    ~DrainingReceiver() {
        stop_ = true;
        thread_.join();
    }
    bool ok = false;
    std::atomic<std::uint64_t> datagrams{0};

private:
    qzmpeer::Peer peer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The program sender task on a real link, each clip under its file's name.
class LinkRig : public bench::LinkRig<DrainingReceiver> {
public:
    LinkRig(std::uint8_t codec, const std::string& name) : bench::LinkRig<DrainingReceiver>(codec, name, kW, kH) {}
    void play(const std::string& path, bool loop = true) {
        bench::LinkRig<DrainingReceiver>::play(path, fs::path(path).stem().string(), loop);
    }
    std::uint64_t datagrams() const { return rx ? rx->datagrams.load() : 0; }
};

// The NDI worker on the test runtime, each clip under its file's name.
class NdiRig : public bench::NdiRig {
public:
    NdiRig() : bench::NdiRig("Ruze Steady Bench", kW, kH) {}
    void play(const std::string& path, bool loop = true) { bench::NdiRig::play(path, fs::path(path).stem().string(), loop); }
};

// What the soak samples of this process.
struct Usage {
    double rss_mb = 0, anon_mb = 0;
    int threads = 0, fds = 0;
};

Usage usage_now() {
    Usage u;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) u.rss_mb = std::stod(line.substr(6)) / 1024.0;
        else if (line.rfind("RssAnon:", 0) == 0) u.anon_mb = std::stod(line.substr(8)) / 1024.0;
        else if (line.rfind("Threads:", 0) == 0) u.threads = std::stoi(line.substr(8));
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++u.fds;
    return u;
}

void print_usage(const std::string& what, const Usage& u) {
    std::printf("%-22s RSS %7.1f MB  anon %7.1f MB  threads %3d  fds %4d\n", what.c_str(), u.rss_mb, u.anon_mb,
                u.threads, u.fds);
    std::fflush(stdout);
}

void print_growth(const char* what, const Usage& from, const Usage& to, double seconds) {
    const double per_hour = 3600.0 / seconds;
    std::printf("  growth over %-24s RSS %+8.1f MB/h  anon %+8.1f MB/h  threads %+d  fds %+d\n", what,
                (to.rss_mb - from.rss_mb) * per_hour, (to.anon_mb - from.anon_mb) * per_hour, to.threads - from.threads,
                to.fds - from.fds);
}

// Clips of different lengths and sizes (the outputs scale the 720p one), one without sound.
std::vector<std::string> make_soak_clips(const fs::path& dir) {
    struct Spec {
        const char* name;
        const char* video;
        double secs;
        bool audio;
    };
    const Spec specs[] = {{"short", "testsrc2=size=1920x1080:rate=30", 1.5, true},
                          {"bars720", "smptehdbars=size=1280x720:rate=30", 4, true},
                          {"mute", "testsrc=size=1920x1080:rate=30", 3, false},
                          {"long", "testsrc2=size=1920x1080:rate=30", 9, true}};
    std::vector<std::string> out;
    for (const auto& c : specs) {
        const std::string path = (dir / (std::string(c.name) + ".mp4")).string();
        const std::string d = std::to_string(c.secs);
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                         std::string(c.video) + ":duration=" + d};
        if (c.audio)
            args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000:duration=" + d, "-ac",
                                     "2", "-c:a", "aac"});
        args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-bf", "0", "-g", "30", "-preset",
                                 "ultrafast", path});
        if (!run(args)) return {};
        out.push_back(path);
    }
    return out;
}

// One idle step of the rig, then random fires on both outputs for `minutes`.
int soak(const fs::path& dir, int minutes, int step_s, bool h264, unsigned seed) {
    const auto clips = make_soak_clips(dir);
    if (clips.empty()) {
        std::fprintf(stderr, "could not make the clips\n");
        return 1;
    }
    const std::string self = std::to_string(getpid());
    LinkRig link(h264 ? 1 : 0, "soak-bench-" + self);
    NdiRig ndi;
    if (!link.ok() || !ndi.ok()) {
        std::fprintf(stderr, "the link receiver or the NDI test runtime did not open\n");
        return 1;
    }
    std::printf("soak: %d min of random fires on the %s link (FEC 4, 1 receiver, ring) and NDI, %d s steps, seed %u\n",
                minutes, h264 ? "H.264" : "raw", step_s, seed);
    const auto step = std::chrono::seconds(step_s);

    // Reference: the same rig with nothing fired.
    const Usage idle0 = usage_now();
    print_usage("idle start", idle0);
    std::this_thread::sleep_for(step);
    const Usage idle1 = usage_now();
    print_usage("idle +" + std::to_string(step_s) + " s", idle1);
    print_growth("the idle step", idle0, idle1, step_s);

    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> gap(0.5, 8.0), coin(0.0, 1.0);
    std::uniform_int_distribution<std::size_t> pick(0, clips.size() - 1);
    int fires = 0, loops = 0, stops = 0;
    std::vector<Usage> samples{usage_now()};
    print_usage("fires start", samples.back());
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::minutes(minutes);
    auto next_sample = start + step;
    auto next_fire = start;
    while (next_sample <= end) {
        std::this_thread::sleep_until(std::min(next_fire, next_sample));
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_fire) {
            if (coin(rng) < 0.08) {
                link.stop();
                ndi.stop();
                ++stops;
            } else {
                const bool loop = coin(rng) < 0.15;
                const auto& clip = clips[pick(rng)];
                link.play(clip, loop);
                ndi.play(clip, loop);
                ++fires;
                loops += loop;
            }
            next_fire = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(gap(rng)));
        }
        if (now >= next_sample) {
            samples.push_back(usage_now());
            const auto at = std::chrono::duration_cast<std::chrono::seconds>(next_sample - start).count();
            print_usage("fires +" + std::to_string(at) + " s", samples.back());
            next_sample += step;
        }
    }
    link.stop();
    ndi.stop();
    std::printf("%d fires (%d looping), %d stops; %llu datagrams drained\n", fires, loops, stops,
                (unsigned long long)link.datagrams());
    print_growth("the idle step", idle0, idle1, step_s);
    if (samples.size() > 1) print_growth("the first step", samples[0], samples[1], step_s);
    if (samples.size() > 2)
        print_growth("the last step", samples[samples.size() - 2], samples.back(), step_s);
    if (samples.size() > 2)
        print_growth("the steps after the first", samples[1], samples.back(),
                     double(step_s) * double(samples.size() - 2));
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int warm = 12, seconds = 20, soak_minutes = 0, step_seconds = 300;
    unsigned seed = 34;
    bool default_heap = false, soak_h264 = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--default-heap")) default_heap = true;
        else if (!std::strcmp(argv[i], "--soak-h264")) soak_h264 = true;
        else if (i + 1 < argc && !std::strcmp(argv[i], "--warm")) warm = std::atoi(argv[++i]);
        else if (i + 1 < argc && !std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[++i]);
        else if (i + 1 < argc && !std::strcmp(argv[i], "--soak-minutes")) soak_minutes = std::atoi(argv[++i]);
        else if (i + 1 < argc && !std::strcmp(argv[i], "--step-seconds"))
            step_seconds = std::max(1, std::atoi(argv[++i]));
        else if (i + 1 < argc && !std::strcmp(argv[i], "--seed")) seed = unsigned(std::atoi(argv[++i]));
    }
    if (!default_heap) core::keep_large_blocks_on_heap();
    ::setenv("NDI_RUNTIME_DIR_V6", RUZE_NDI_TEST_RUNTIME_DIR, 1);
    ::unsetenv("NDI_TEST_RUNTIME_LOG");
    ::setenv("NDI_TEST_RUNTIME_LIGHT", "1", 1);
    const fs::path dir = fs::temp_directory_path() / ("ruze-steady-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    if (soak_minutes > 0) {
        const int rc = soak(dir, soak_minutes, step_seconds, soak_h264, seed);
        fs::remove_all(dir);
        return rc;
    }
    const std::string clip = (dir / "clip.mp4").string();
    if (!run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "testsrc2=size=1920x1080:rate=30:duration=10", "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=48000:duration=10", "-ac", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264",
              "-bf", "0", "-g", "30", "-preset", "ultrafast", "-c:a", "aac", clip})) {
        std::fprintf(stderr, "could not make the clip\n");
        return 1;
    }
    std::printf("1080p30 10 s clip looping; %d s warm-up, then %d s in 5 s steps (this process, all threads); %s heap\n",
                warm, seconds, default_heap ? "default" : "tuned");

    {
        pid_t pid = spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-stream_loop", "-1",
                           "-i", clip, "-f", "null", "-"});
        if (pid > 0) {
            print("reference: ffmpeg -re -stream_loop -1", watch(std::to_string(pid), warm, seconds));
            ::kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    const std::string self = std::to_string(getpid());
    {
        LinkRig link(0, "steady-bench-raw-" + self);
        if (!link.ok()) std::fprintf(stderr, "raw link: no receiver\n");
        link.play(clip);
        print("raw link (FEC 4, 1 receiver, ring)", watch(self, warm, seconds));
        std::printf("    datagrams drained: %llu\n", (unsigned long long)link.datagrams());
    }
    {
        LinkRig link(0, "steady-bench-raw-ndi-" + self);
        NdiRig ndi;
        if (!ndi.ok()) std::fprintf(stderr, "NDI: the test runtime did not open\n");
        link.play(clip);
        ndi.play(clip);
        print("raw link + NDI", watch(self, warm, seconds));
    }
    if (playback::probe_encoder("libx264", false)) {
        LinkRig link(1, "steady-bench-h264-ndi-" + self);
        NdiRig ndi;
        link.play(clip);
        ndi.play(clip);
        print("H.264 link (libx264) + NDI", watch(self, warm, seconds));
    }
    fs::remove_all(dir);
    return 0;
}
