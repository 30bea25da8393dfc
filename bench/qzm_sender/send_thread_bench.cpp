// The raw link's video send thread over long runs, each figure beside a same-run reference:
//   - a 720p30 clip of 6 s fired again and again (raw, FEC 4), and a 1080p30 clip looping (raw,
//     FEC 4), each quiet and with busy loops on some of the cores, while a tool starts now and
//     then as jobs start ffmpeg and ffprobe;
//   - frames the player dropped (its own "link behind" count) and frames the loopback receiver
//     saw whole;
//   - the send thread's minor faults per frame, counted on the thread itself between one frame's
//     call and the next (its start aside), beside a reference thread that writes a kept buffer of
//     a frame's size once a period;
//   - the gap between each frame's due time (task start + its timestamp) and its first datagram
//     at the receiver, beside a SCHED_FIFO sleeper on the busy cores (1 ms period): how late the
//     machine itself lets a real-time thread wake there.
// The program sender is built as start-up builds it (program_task_env), over a link that notes
// each picture's call on the calling thread without allocating.
//   qzm_sender_send_thread_bench [--seconds S] [--full] [--busy N] [--tools MS] [--only LIST]
// (--help says more; --full: 10-minute runs).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "clip_rig.h"
#include "core/heap_tuning.h"
#include "core/thread_priority.h"
#include "platform/child_process.h"
#include "platform/log.h"
#include "playback/audio_cache.h"
#include "qzm/qzm_packets.h"
#include "qzm_peer.h"
#include "qzm_sender/link.h"
#include "qzm_sender/link_commands.h"
#include "qzm_sender/output_status.h"
#include "qzm_sender/program_sender.h"
#include "qzm_sender/sender_io.h"

namespace fs = std::filesystem;
using namespace ruze;
using namespace ruze::qzm_sender;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TP = Clock::time_point;

namespace {

using bench::ms;
using bench::print_ms;

std::uint64_t own_faults() {
    rusage r{};
    ::getrusage(RUSAGE_THREAD, &r);
    return std::uint64_t(r.ru_minflt);
}

std::string load_text() {
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) != 3) return "?";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return buf;
}

// --- what the send thread did: each picture's call, noted on the calling thread ---

struct FrameCall {
    pid_t tid = 0;
    bool send_thread = false;  // the clip's video send thread (not the pacing thread's own sends)
    std::uint64_t ts = 0;
    std::uint64_t faults = 0;  // the thread's minor faults when the call came
    TP at{};                   // when the call came
};

// A fixed array filled through an atomic index: recording allocates nothing on the live threads.
class FrameCalls {
public:
    explicit FrameCalls(std::size_t n) : calls_(n) {}
    void add(const FrameCall& c) {
        const std::size_t i = next_.fetch_add(1);
        if (i < calls_.size()) calls_[i] = c;
    }
    std::vector<FrameCall> taken() const {
        return {calls_.begin(), calls_.begin() + std::ptrdiff_t(std::min(next_.load(), calls_.size()))};
    }

private:
    std::vector<FrameCall> calls_;
    std::atomic<std::size_t> next_{0};
};

bool calling_thread_is(const char* name) {
    char buf[16] = {};
    ::prctl(PR_GET_NAME, buf);
    return std::strcmp(buf, name) == 0;
}

class NotingLink final : public ForwardingLink {
public:
    NotingLink(LinkPtr inner, FrameCalls* calls) : ForwardingLink(std::move(inner)), calls_(calls) {}
    void send_video_frame(std::uint64_t ts, std::span<const std::uint8_t> f) override {
        const std::uint64_t faults = own_faults();
        thread_local const bool sender = calling_thread_is("video send");
        calls_->add({::gettid(), sender, ts, faults, Clock::now()});
        in_->send_video_frame(ts, f);
    }

private:
    FrameCalls* calls_;
};

// --- the receiver: one validated UDP peer on loopback, on a real-time thread ---

struct FrameSeen {
    TP first{};
    std::uint32_t packets = 0, count = 0;
};

class Receiver {
public:
    Receiver() : peer_("127.0.0.1", 32 << 20) {}
    ~Receiver() { stop(); }
    bool connect(std::uint16_t ctrl_port) {
        peer_.set_target(ctrl_port);
        if (!peer_.handshake(3000ms)) return false;
        seen_.reserve(40000);
        thread_ = std::thread([this] { loop(); });
        return true;
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::unordered_map<std::uint64_t, FrameSeen> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    void loop() {
        core::raise_thread_priority("bench receiver");
        constexpr unsigned kBatch = 64;
        std::vector<std::uint8_t> bufs(kBatch * 2048);
        mmsghdr msgs[kBatch];
        iovec iov[kBatch];
        TP next_hello = Clock::now() + 2s;
        while (!stop_) {
            if (Clock::now() >= next_hello) {  // heard from, so it stays validated
                peer_.hello();
                next_hello = Clock::now() + 2s;
            }
            pollfd p{peer_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            for (unsigned i = 0; i < kBatch; ++i) {
                iov[i] = {bufs.data() + i * 2048, 2048};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(peer_.fd(), msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) continue;
            const TP now = Clock::now();
            std::lock_guard lock(mu_);
            for (int i = 0; i < n; ++i) {
                const std::uint8_t* d = bufs.data() + std::size_t(i) * 2048;
                if (msgs[i].msg_len < qzm::kQzmVideoHeaderSize || d[4] != std::uint8_t(qzm::QzmPacketType::VideoData))
                    continue;
                auto [it, fresh] = seen_.try_emplace(qzm::qzm_get64(d + 12));
                if (fresh) it->second.first = now;
                ++it->second.packets;
                it->second.count = qzm::qzm_get16(d + 34);
            }
        }
    }
    qzmpeer::Peer peer_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::unordered_map<std::uint64_t, FrameSeen> seen_;
};

// --- the references and the load ---

// A SCHED_FIFO thread on the given cores waking every millisecond: how late it wakes.
class Sleeper {
public:
    explicit Sleeper(const std::vector<int>& cores) {
        late_.reserve(1 << 20);
        thread_ = std::thread([this, cores] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int c : cores) CPU_SET(c, &set);
            if (!cores.empty()) ::sched_setaffinity(0, sizeof set, &set);
            sched_param fifo{};
            fifo.sched_priority = core::kPacingFifoPriority;
            fifo_ = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &fifo) == 0;
            TP due = Clock::now();
            while (!stop_) {
                due += 1ms;
                std::this_thread::sleep_until(due);
                if (late_.size() < late_.capacity()) late_.push_back(ms(Clock::now() - due));
            }
        });
    }
    ~Sleeper() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    const std::vector<double>& late() const { return late_; }
    bool fifo() const { return fifo_; }

private:
    std::vector<double> late_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> fifo_{false};
    std::thread thread_;
};

// A plain thread that writes a kept buffer of a frame's size once a period: the faults the
// machine gives a thread that does the send thread's writing and nothing else.
class WritingReference {
public:
    explicit WritingReference(std::size_t bytes) : buf_(bytes, 1) {
        thread_ = std::thread([this] {
            const std::uint64_t from = own_faults();
            TP due = Clock::now();
            while (!stop_) {
                due += 33ms;
                std::this_thread::sleep_until(due);
                std::memset(buf_.data(), int(++round_ & 0xff), buf_.size());
                faults_ = own_faults() - from;
            }
        });
    }
    ~WritingReference() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::uint64_t faults() const { return faults_; }
    std::uint64_t rounds() const { return round_; }

private:
    std::vector<std::uint8_t> buf_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> faults_{0}, round_{0};
    std::thread thread_;
};

// A tool started through the application's own child start every `every`, as jobs start theirs.
class Tools {
public:
    explicit Tools(std::chrono::milliseconds every) {
        if (every.count() <= 0) return;
        thread_ = std::thread([this, every] {
            while (!stop_) {
                pid_t pid = -1;
                if (platform::spawn_child({"/bin/true", {}}, pid) == 0) {
                    platform::reap_child(pid);
                    ++started_;
                }
                for (auto t = Clock::now() + every; !stop_ && Clock::now() < t;) std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~Tools() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int started() const { return started_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> started_{0};
    std::thread thread_;
};

// --- one run ---

struct RunSpec {
    std::string label;
    std::uint32_t w, h;
    std::string clip;
    bool loop;  // one looping play; else a fire of the 6 s clip every 6.5 s
    int busy;
};

struct Options {
    double seconds = 60;
    int busy = 4;
    int tools_ms = 1000;
    std::set<std::string> only;
    bool want(const std::string& s) const { return only.empty() || only.count(s); }
};

// The frames dropped that the player's log lines name over the run.
std::uint64_t dropped_in_log(const fs::path& log, std::streamoff from) {
    std::ifstream in(log);
    in.seekg(from);
    std::uint64_t n = 0;
    for (std::string line; std::getline(in, line);) {
        auto p = line.find("link behind the clip's frame rate: ");
        if (p != std::string::npos) n += std::strtoull(line.c_str() + p + 35, nullptr, 10);
    }
    return n;
}

void one_run(const RunSpec& spec, const Options& o, const fs::path& log, int n) {
    const int online = int(::sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<int> cores;  // the last ones: the busy loops' and the sleeper's
    for (int c = std::max(0, online - std::max(1, o.busy)); c < online; ++c) cores.push_back(c);
    std::string core_list;
    for (int c : cores) core_list += (core_list.empty() ? "" : ",") + std::to_string(c);
    const std::string load_before = load_text();
    const std::streamoff log_from = fs::exists(log) ? std::streamoff(fs::file_size(log)) : 0;

    QzmSenderArgs args;
    args.name = "ruze-send-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    args.width = spec.w;
    args.height = spec.h;
    args.fec_n = 4;
    FrameCalls calls(std::size_t(o.seconds * 30 * 2) + 10000);
    auto make = [&calls](const qzm::QzmSenderConfig& c) -> std::variant<LinkPtr, std::string> {
        auto m = qzm::QzmSender::create(c);
        if (auto* e = std::get_if<qzm::QzmError>(&m)) return e->message;
        return LinkPtr(std::make_shared<NotingLink>(wrap_sender(std::get<qzm::QzmSender>(m)), &calls));
    };
    auto first = qzm::QzmSender::create(sender_config({args.name, spec.w, spec.h, 0, 0}, 0, args.fec_n));
    if (auto* e = std::get_if<qzm::QzmError>(&first)) {
        std::printf("  could not create the sender: %s\n", e->message.c_str());
        return;
    }
    qzm::QzmSender sender = std::get<qzm::QzmSender>(first);
    core::QzmHandle h = handle_with_parts(std::make_shared<NotingLink>(wrap_sender(sender), &calls));
    auto queue = std::make_shared<QzmCommandChannel>();
    h.commands = queue;
    auto cache = std::make_shared<playback::AudioCache>();
    ProgramTaskEnv env = program_task_env(args, h, [](std::string_view, std::string) {}, nullptr, cache, make);

    Receiver rx;
    if (!rx.connect(sender.ctrl_port())) {
        std::printf("  the loopback receiver could not validate\n");
        return;
    }
    std::atomic<std::int64_t> task_start_ns{0};
    std::thread task([&, env = std::move(env)]() mutable {
        core::raise_thread_priority("[QZM] program sender");  // as start-up starts it
        bench::TimedIo io(queue, &task_start_ns);
        env.io = &io;
        (void)run_program_sender(std::move(env));
        cache->stop_workers(0ms);
    });
    for (int i = 0; i < 300 && sender.udp_receiver_count() == 0; ++i) std::this_thread::sleep_for(10ms);

    std::printf("%s, %s; %.0f s; %d busy loop(s)%s%s; a tool every %d ms; load %s\n", spec.label.c_str(),
                spec.loop ? "looping" : "fired every 6.5 s", o.seconds, spec.busy,
                spec.busy ? " on cores " : "", spec.busy ? core_list.c_str() : "", o.tools_ms, load_before.c_str());
    std::optional<bench::BusyLoops> busy;
    if (spec.busy) busy.emplace(cores);
    Sleeper sleeper(cores);
    WritingReference writer(std::size_t(spec.w) * spec.h * 3 / 2);
    Tools tools(std::chrono::milliseconds(o.tools_ms));
    std::this_thread::sleep_for(300ms);

    const TP t0 = Clock::now(), t_end = t0 + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(o.seconds));
    int fires = 0;
    auto fire = [&] {
        qzm_play(h, std::nullopt, spec.clip, "clip-" + std::to_string(fires++), 0.0, 0.0,
                 std::pair<std::uint32_t, std::uint32_t>{30, 1}, false, spec.loop);
    };
    fire();
    for (TP next = t0 + 6500ms; Clock::now() < t_end;) {
        std::this_thread::sleep_for(20ms);
        if (!spec.loop && Clock::now() >= next) {
            fire();
            next += 6500ms;
        }
    }
    queue->send(QzmCommand{StopCmd{}});
    std::this_thread::sleep_for(300ms);  // the last frames' datagrams arrive
    sleeper.finish();
    writer.finish();
    const int tools_started = tools.started();
    busy.reset();
    queue->close();
    task.join();
    rx.stop();
    sender.shutdown();

    // The send thread's faults between one frame's call and the next, per thread (its start and
    // everything before its first frame aside).
    const TP origin{Clock::duration(task_start_ns.load())};
    const std::vector<FrameCall> all = calls.taken();
    std::unordered_map<pid_t, std::uint64_t> last;
    std::uint64_t frames = 0, faults = 0, most = 0, faulting = 0;
    std::vector<double> gaps, to_call, in_link;
    std::uint64_t seen = 0, whole = 0;
    const auto at_rx = rx.seen();
    for (const FrameCall& c : all) {
        if (!c.send_thread) continue;
        ++frames;
        if (auto it = last.find(c.tid); it != last.end()) {
            const std::uint64_t d = c.faults - it->second;
            faults += d;
            most = std::max(most, d);
            faulting += d > 0;
        }
        last[c.tid] = c.faults;
        if (auto r = at_rx.find(c.ts); r != at_rx.end()) {
            ++seen;
            whole += r->second.packets >= r->second.count;
            const TP due = origin + std::chrono::nanoseconds(c.ts);
            gaps.push_back(ms(r->second.first - due));
            to_call.push_back(ms(c.at - due));
            in_link.push_back(ms(r->second.first - c.at));
        }
    }
    const std::uint64_t dropped = dropped_in_log(log, log_from);
    std::printf("  %-46s %llu handed to the link over %d play(s); %llu dropped by the player\n", "frames",
                (unsigned long long)frames, fires, (unsigned long long)dropped);
    std::printf("  %-46s %llu of them seen, %llu with every data packet\n", "at the loopback receiver",
                (unsigned long long)seen, (unsigned long long)whole);
    std::printf("  %-46s %llu in all, %.3f a frame; %llu frame(s) with any, at most %llu in one\n",
                "send thread minor faults", (unsigned long long)faults, frames ? double(faults) / double(frames) : 0.0,
                (unsigned long long)faulting, (unsigned long long)most);
    std::printf("  %-46s %llu over %llu periods of writing a kept %.1f MB buffer\n",
                "reference thread's minor faults", (unsigned long long)writer.faults(),
                (unsigned long long)writer.rounds(), double(spec.w) * spec.h * 1.5 / 1e6);
    print_ms("due time -> first datagram at the receiver", gaps);
    print_ms("  of which due time -> the send thread's call", to_call);
    print_ms("  and the call -> first datagram", in_link);
    print_ms(std::string(sleeper.fifo() ? "SCHED_FIFO" : "normal (SCHED_FIFO refused)") + " sleeper on cores " +
                 core_list + ", late",
             sleeper.late());
    std::printf("  %-46s %d; load at the end %s\n", "tools started meanwhile", tools_started, load_text().c_str());
}

void usage() {
    std::printf(
        "send_thread_bench: the raw link's video send thread over long runs, figures beside references\n"
        "  --seconds S   length of each run (default 60)\n"
        "  --full        10-minute runs\n"
        "  --busy N      busy loops for the loaded runs, one on each of the last N cores; the reference\n"
        "                sleeper runs on the same cores in every run (default 4)\n"
        "  --tools MS    a tool started through the application's child start every MS ms (default 1000;\n"
        "                0: none)\n"
        "  --only LIST   comma-separated: fire720,loop1080 and quiet,busy (default all four runs)\n");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : "0"; };
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (a == "--seconds") {
            o.seconds = std::max(5.0, std::atof(next()));
        } else if (a == "--full") {
            o.seconds = 600;
        } else if (a == "--busy") {
            o.busy = std::max(0, std::atoi(next()));
        } else if (a == "--tools") {
            o.tools_ms = std::max(0, std::atoi(next()));
        } else if (a == "--only") {
            o.only = bench::comma_list(next());
        } else {
            usage();
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    core::keep_large_blocks_on_heap();  // as the application's start does
    const bench::ScratchDir scratch("ruze-send-bench-");
    const fs::path& dir = scratch.path();
    const fs::path log = dir / "ruze.log";
    if (auto err = platform::log::open_file(log.string()); !err.empty()) {
        std::fprintf(stderr, "could not open the log: %s\n", err.c_str());
        return 1;
    }
    const std::string fire_clip = (dir / "fire720.mp4").string(), loop_clip = (dir / "loop1080.mp4").string();
    std::vector<RunSpec> runs;
    auto wants = [&](const char* clip, const char* load) {
        const bool any_clip = o.want("fire720") || o.want("loop1080"), any_load = o.want("quiet") || o.want("busy");
        return (!any_clip || o.want(clip)) && (!any_load || o.want(load));
    };
    for (const char* load : {"quiet", "busy"}) {
        const int busy = std::string(load) == "busy" ? o.busy : 0;
        if (wants("fire720", load)) runs.push_back({"720p30 raw FEC 4", 1280, 720, fire_clip, false, busy});
        if (wants("loop1080", load)) runs.push_back({"1080p30 raw FEC 4", 1920, 1080, loop_clip, true, busy});
    }
    std::thread a([&] { bench::make_test_clip(fire_clip, 1280, 720, 30, 6); });
    std::thread b([&] { bench::make_test_clip(loop_clip, 1920, 1080, 30, 10); });
    a.join();
    b.join();
    if (!fs::exists(fire_clip) || !fs::exists(loop_clip)) {
        std::fprintf(stderr, "could not make the clips with ffmpeg\n");
        return 1;
    }
    std::printf("send_thread_bench: %d cores; each figure beside its reference in the same run\n",
                int(::sysconf(_SC_NPROCESSORS_ONLN)));
    int n = 0;
    for (const auto& r : runs) one_run(r, o, log, n++);
    std::printf("load average at the end: %s\n", load_text().c_str());
    return 0;
}
