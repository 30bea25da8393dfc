// Both outputs in the same fires, quiet and with 4 busy loops on the machine: the raw link (FEC 4,
// one loopback receiver that notes when each datagram arrives) and NDI (the stand-in runtime,
// which notes when each call comes). Figures, each beside the other output's or a reference:
//   - fire to first picture: the link's first clip datagram at the receiver beside NDI's first
//     clip picture at the runtime, p50/p99 over the fires;
//   - sound lead over picture at arrival, per flash of a flash-and-beep clip: the flash picture's
//     last datagram minus its beep's first (link) and the flash picture's first call minus the
//     nearest beep's first loud audio call, before or after it (NDI), p50/p99/max, beside the
//     lead by design;
//   - frames dropped per fire: the clip's pictures that did not arrive (link) or were not sent
//     (NDI), beside the frames the link logged as dropped;
//   - page faults per loop start on each live thread (the program task's pacing, the video send
//     thread, the NDI worker) while a 2 s clip loops on both, beside the same threads' faults per
//     2 s of a long clip playing without a loop start.
//   live_sync_bench [--fires N] [--loop-seconds S]   (defaults 12 and 20)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../tests/qzm/qzm_peer.h"
#include "live_rigs.h"
#include "core/heap_tuning.h"
#include "core/host.h"
#include "core/thread_priority.h"
#include "output/ndi_worker.h"
#include "platform/log.h"
#include "qzm_sender/program_sender.h"

namespace {

using namespace ruze;
using namespace ruze::qzm_sender;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr int kClipFrames = 60;  // the fired clip: 2 s at 30/1

long long now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The kernel's arrival stamps are on the real-time clock; a fire is stamped on both.
long long realtime_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

using bench::run;
using bench::spawn;

// A white flash and a 1 kHz beep for the first 33.3 ms of every second; the other pictures are
// dark grey, one level brighter each frame of the second, so that each is told apart.
bool make_clip(const std::string& path, int seconds) {
    const std::string d = std::to_string(seconds);
    return run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                "color=c=black:s=1920x1080:r=30:d=" + d +
                    ",geq=lum='if(lt(mod(N\\,30)\\,1)\\,235\\,17+mod(N\\,30))':cb=128:cr=128",
                "-f", "lavfi", "-i",
                "aevalsrc='if(lt(mod(t\\,1)\\,1/30)\\,0.8*sin(2*PI*1000*t)\\,0)|"
                "if(lt(mod(t\\,1)\\,1/30)\\,0.8*sin(2*PI*1000*t)\\,0)':s=48000:d=" + d,
                "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "30", "-bf", "0", "-c:a",
                "pcm_s16le", path});
}

// A loopback receiver that notes, for every frame, when its first and last datagrams came and
// the luma of its first pixel, and for every sound datagram its stamp, arrival and loudness.
// Arrival is the kernel's stamp of each datagram (real-time clock), so that when this thread gets
// to read does not count; it runs raised so that its socket does not overflow.
class NotingReceiver {
public:
    struct FrameSeen {
        std::uint64_t ts = 0;
        long long first = 0, last = 0;
        int luma = -1;  // of the first pixel, from the frame's first datagram
    };
    struct SoundSeen {
        std::uint64_t ts = 0;
        long long at = 0;
        bool loud = false;
    };

    explicit NotingReceiver(std::uint16_t ctrl_port) : peer_("127.0.0.1", 64 << 20) {
        const int on = 1;
        ::setsockopt(peer_.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        peer_.set_target(ctrl_port);
        ok = peer_.handshake().has_value();
        thread_ = std::thread([this] { run(); });
    }
    ~NotingReceiver() {
        stop_ = true;
        thread_.join();
    }
    bool ok = false;
    std::map<std::uint32_t, FrameSeen> frames() {
        std::lock_guard lock(mu_);
        return frames_;
    }
    std::vector<SoundSeen> sound() {
        std::lock_guard lock(mu_);
        return sound_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        frames_.clear();
        sound_.clear();
    }

private:
    void run() {
        core::raise_thread_priority("bench receiver");
        std::vector<std::uint8_t> buf(65536);
        alignas(cmsghdr) char control[256];
        auto hello_at = Clock::now() + 2s;
        while (!stop_) {
            if (Clock::now() > hello_at) {
                peer_.hello();
                hello_at += 2s;
            }
            pollfd p{peer_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            for (;;) {
                iovec iov{buf.data(), buf.size()};
                msghdr msg{};
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                const ssize_t n = ::recvmsg(peer_.fd(), &msg, MSG_DONTWAIT);
                if (n <= 0) break;
                long long at = realtime_ns();
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec t;
                        std::memcpy(&t, CMSG_DATA(c), sizeof t);
                        at = t.tv_sec * 1'000'000'000LL + t.tv_nsec;
                    }
                qzmpeer::Packet pk = qzmpeer::parse(buf.data(), std::size_t(n));
                std::lock_guard lock(mu_);
                if (auto* v = std::get_if<qzmpeer::Video>(&pk)) {
                    FrameSeen& f = frames_[v->frame_seq];
                    if (!f.first) f.first = at;
                    f.last = at;
                    f.ts = v->timestamp_ns;
                    if (v->index == 0 && !v->payload.empty()) f.luma = v->payload[0];
                } else if (auto* a = std::get_if<qzmpeer::Audio>(&pk)) {
                    float peak = 0;
                    for (float s : a->samples) peak = std::max(peak, std::fabs(s));
                    sound_.push_back({a->timestamp_ns, at, peak > 0.1f});
                }
            }
        }
    }
    qzmpeer::Peer peer_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::map<std::uint32_t, FrameSeen> frames_;
    std::vector<SoundSeen> sound_;
    std::thread thread_;
};

class LinkRig : public bench::LinkRig<NotingReceiver> {
public:
    explicit LinkRig(const std::string& name) : bench::LinkRig<NotingReceiver>(0, name, kW, kH) {}
    void play(const std::string& path, bool loop) { bench::LinkRig<NotingReceiver>::play(path, "clip", loop); }
};

// The NDI worker, fired with the link's clip id.
class NdiRig : public bench::NdiRig {
public:
    NdiRig() : bench::NdiRig("Ruze Sync Bench", kW, kH) {}
    void play(const std::string& path, bool loop) { bench::NdiRig::play(path, "clip", loop); }
};

std::vector<Json> read_calls(const fs::path& path) {
    std::vector<Json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(Json::parse(line, nullptr, false));
    return out;
}

void print_ms(const std::string& what, std::vector<double> v) {
    if (v.empty()) {
        std::printf("  %-46s no samples\n", what.c_str());
        return;
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))]; };
    std::printf("  %-46s p50 %8.1f  p99 %8.1f  max %8.1f ms  (n=%zu)\n", what.c_str(), at(0.5), at(0.99), v.back(),
                v.size());
}

// Lines of the log file since `from` that contain `tag`, and the sum of the first number after it.
std::uint64_t logged_drops(const fs::path& log, std::size_t& from) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::uint64_t n = 0;
    const std::string tag = "link behind the clip's frame rate: ";
    for (auto at = text.find(tag, from); at != std::string::npos; at = text.find(tag, at + 1))
        n += std::strtoull(text.c_str() + at + tag.size(), nullptr, 10);
    from = text.size();
    return n;
}

struct FireFigures {
    std::vector<double> link_first, ndi_first, link_lead, ndi_lead, link_missing, ndi_missing, link_logged;
};

void fires(LinkRig& link, NdiRig& ndi, const std::string& clip, const fs::path& calls, const fs::path& log, int n,
           FireFigures& out) {
    std::size_t log_at = 0;
    logged_drops(log, log_at);
    for (int i = 0; i < n; ++i) {
        std::ofstream(calls, std::ios::trunc);
        link.rx->clear();
        std::this_thread::sleep_for(300ms);
        const long long fired = now_ns(), fired_rt = realtime_ns();
        link.play(clip, false);
        ndi.play(clip, false);
        std::this_thread::sleep_for(3s);
        out.link_logged.push_back(double(logged_drops(log, log_at)));

        // The link: the clip's pictures are those that are not the idle black (luma 16).
        std::vector<NotingReceiver::FrameSeen> clip_frames;
        for (auto& [seq, f] : link.rx->frames())
            if (f.first >= fired_rt && f.luma > 16) clip_frames.push_back(f);
        if (!clip_frames.empty()) out.link_first.push_back((clip_frames.front().first - fired_rt) / 1e6);
        out.link_missing.push_back(double(kClipFrames) - double(std::min<std::size_t>(clip_frames.size(), kClipFrames)));
        const auto sound = link.rx->sound();
        for (auto& f : clip_frames) {
            if (f.luma < 200) continue;  // a flash
            for (auto& s : sound)
                if (s.loud && s.ts >= f.ts && s.ts < f.ts + 33'333'334) {
                    out.link_lead.push_back((f.last - s.at) / 1e6);
                    break;
                }
        }

        // NDI: the clip's pictures are those at 30/1 that are not black; a new picture changes
        // its checksum (a repeat keeps it).
        // The lead: each flash's first call minus the onset of the nearest beep (the first loud
        // call after a quiet one), looked for on both sides of the flash.
        std::vector<long long> flashes, onsets;
        std::string last_sum;
        std::size_t shown = 0;
        bool first = true, loud = false;
        for (auto& c : read_calls(calls)) {
            if (!c.is_object()) continue;
            if (c["call"] == "video" && c.value("black", true) == false) {
                const long long t = c["t"].get<long long>();
                if (first) out.ndi_first.push_back((t - fired) / 1e6);
                first = false;
                const bool fresh = c["sum"] != last_sum;
                if (fresh) ++shown;
                last_sum = c["sum"];
                if (fresh && c["center"][0].get<int>() > 200) flashes.push_back(t);
            } else if (c["call"] == "audio") {
                const bool now_loud = c["planes"][0]["peak"].get<double>() >= 0.1;
                if (now_loud && !loud) onsets.push_back(c["t"].get<long long>());
                loud = now_loud;
            }
        }
        for (long long f : flashes) {
            long long best = -1;
            for (long long o : onsets)
                if (std::llabs(f - o) < 500'000'000LL && (best < 0 || std::llabs(f - o) < std::llabs(f - best))) best = o;
            if (best >= 0) out.ndi_lead.push_back((f - best) / 1e6);
        }
        out.ndi_missing.push_back(double(kClipFrames) - double(std::min<std::size_t>(shown, kClipFrames)));
        link.stop();
        ndi.stop();
        std::this_thread::sleep_for(500ms);
    }
}

// Minor faults so far of this process's threads, by name (several of one name: summed).
std::map<std::string, double> faults_by_name() {
    std::map<std::string, double> out;
    for (auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream stat(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        if (f.size() > 7) out[name] += std::stod(f[7]);
    }
    return out;
}

const char* const kLiveThreads[] = {"program task", "video send", "[NDI] worker"};

// Faults of the live threads over `seconds` of playback of `clip` on both outputs, after a warm-up.
std::map<std::string, double> faults_while(LinkRig& link, NdiRig& ndi, const std::string& clip, bool loop, int seconds) {
    link.play(clip, loop);
    ndi.play(clip, loop);
    std::this_thread::sleep_for(3s);  // the first pass and its first loop start
    const auto before = faults_by_name();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = faults_by_name();
    link.stop();
    ndi.stop();
    std::this_thread::sleep_for(500ms);
    std::map<std::string, double> d;
    for (const char* name : kLiveThreads) {
        auto a = after.find(name), b = before.find(name);
        d[name] = (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
    }
    return d;
}

void round(const char* title, const std::string& clip, const std::string& long_clip, const fs::path& dir, int n,
           int loop_seconds) {
    const fs::path calls = dir / "ndi-calls.jsonl";
    const fs::path log = dir / "ruze.log";
    ::setenv("NDI_TEST_RUNTIME_LOG", calls.c_str(), 1);
    LinkRig link("sync-bench-" + std::to_string(getpid()));
    NdiRig ndi;
    if (!link.ok() || !ndi.ok()) {
        std::fprintf(stderr, "the link receiver or the NDI test runtime did not open\n");
        return;
    }
    std::printf("%s\n", title);
    FireFigures f;
    fires(link, ndi, clip, calls, log, n, f);
    print_ms("fire to first picture: link (receiver)", f.link_first);
    print_ms("fire to first picture: NDI (runtime)", f.ndi_first);
    print_ms("sound lead over picture at arrival: link", f.link_lead);
    print_ms("sound lead over picture at arrival: NDI", f.ndi_lead);
    std::printf("  %-46s link %.1f ms (one chunk ahead), NDI 0 ms\n", "lead by design (reference)", 1000.0 / 30);
    auto total = [](const std::vector<double>& v) {
        double s = 0;
        for (double x : v) s += x;
        return s;
    };
    std::printf("  frames missing of %d x %d: link %.0f (logged as dropped by the link: %.0f), NDI %.0f\n", n,
                kClipFrames, total(f.link_missing), total(f.link_logged), total(f.ndi_missing));

    ::unsetenv("NDI_TEST_RUNTIME_LOG");  // the runtime's log is not needed for the faults
    const auto looping = faults_while(link, ndi, clip, true, loop_seconds);
    const auto steady = faults_while(link, ndi, long_clip, false, loop_seconds);
    const double loop_starts = loop_seconds / 2.0;
    for (const char* name : kLiveThreads)
        std::printf("  faults per loop start, %-14s %8.1f   (reference: per 2 s without a loop start %8.1f)\n", name,
                    looping.at(name) / loop_starts, steady.at(name) / loop_starts);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int n = 12, loop_seconds = 20;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--fires")) n = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--loop-seconds")) loop_seconds = std::max(4, std::atoi(argv[++i]));
    }
    core::keep_large_blocks_on_heap();
    ::setenv("NDI_RUNTIME_DIR_V6", RUZE_NDI_TEST_RUNTIME_DIR, 1);
    ::setenv("NDI_TEST_RUNTIME_LIGHT", "1", 1);
    const fs::path dir = fs::temp_directory_path() / ("ruze-sync-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    (void)platform::log::open_file((dir / "ruze.log").string());
    const std::string clip = (dir / "flash.mov").string(), long_clip = (dir / "long.mov").string();
    if (!make_clip(clip, 2) || !make_clip(long_clip, loop_seconds + 6)) {
        std::fprintf(stderr, "could not make the clips with ffmpeg\n");
        return 1;
    }
    std::printf("raw link 1080p30 (FEC 4, one loopback receiver) and NDI 1080p (stand-in runtime), the same fires of a "
                "2 s flash-and-beep clip; %d fires a round\n",
                n);
    round("quiet:", clip, long_clip, dir, n, loop_seconds);
    std::vector<pid_t> busy;
    for (int i = 0; i < 4; ++i) busy.push_back(spawn({"sh", "-c", "while :; do :; done"}));
    round("with 4 busy loops:", clip, long_clip, dir, n, loop_seconds);
    for (pid_t p : busy)
        if (p > 0) {
            ::kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    fs::remove_all(dir);
    return 0;
}
