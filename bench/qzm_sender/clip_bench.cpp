// The program sender's clip figures, each beside a reference measured in the same run:
//   - fire to first packet: from qzm_play (and from the dispatcher's play_to_ndi) to the clip's
//     first video packet at a loopback receiver and its first ring slot, split into the decoder's
//     open, its first frame (or access unit) and the wait for the first sound, beside ffmpeg's own
//     first NV12 frame of the same file (the tool, and libavformat/libavcodec in process);
//   - pacing: actual minus due time of every frame at the link call, raw 1080p and H.264 at 25,
//     30 and 60 fps, the drift at the end and the sound's lead over the picture, beside a plain
//     sleep_until loop on the same schedule running at the same time;
//   - under load: raw 1080p30 to the loopback receiver while busy processes that the bench starts
//     hold other cores (outside its own set when it has been given one, else all but one of
//     its own): frames skipped at the link, frames complete at the receiver, pacing beside a
//     sleep_until loop;
//   - loop gap (last frame of a pass to the restarted pass) with and without the loop-start
//     prefetch, beside the 35 ms the task waits by design; reconfiguration downtime while idle.
// The sender task is the real one, over real link senders; a wrapping link notes the instant of
// every call, and the log goes through a FIFO so that its lines are timed as they are written.
//   qzm_sender_clip_bench [--fires N] [--seconds S] [--full] [--drift-minutes M] [--load-minutes M]
//                         [--busy N] [--only LIST] [--trace]
// (--help says more; --full: 60 s pacing runs and a 10-minute drift run).
#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "model/records.h"
#include "platform/log.h"
#include "playback/audio_cache.h"
#include "playback/encoder.h"
#include "playback/ffmpeg_pipe.h"
#include "qzm/qzm_packets.h"
#include "qzm/qzm_shm.h"
#include "qzm_peer.h"
#include "clip_rig.h"
#include "qzm_sender/clip_player.h"
#include "qzm_sender/link.h"
#include "qzm_sender/link_commands.h"
#include "qzm_sender/program_sender.h"
#include "qzm_sender/qzm_command.h"
#include "qzm_sender/raw_player.h"
#include "shell/dispatcher.h"

namespace fs = std::filesystem;
using namespace ruze;
using namespace ruze::qzm_sender;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TP = Clock::time_point;

namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr std::size_t kFrameBytes = std::size_t(kW) * kH * 3 / 2;

using bench::ms;
using bench::print_ms;
using bench::TimedIo;

// A 1080p clip.
bool make_clip(const std::string& out, int fps, double seconds) { return bench::make_test_clip(out, kW, kH, fps, seconds); }

// --- what the link is asked to do, and when ---

enum class Op { Video, VideoUdp, Encoded, Shm, Audio, Active, Heartbeat, End, Stop };

struct Call {
    Op op;
    TP at;
    std::uint64_t ts = 0;
    int gen = 0;            // which sender of the rig (each reconfiguration makes a new one)
    std::uint64_t print = 0;  // sampled fingerprint of a picture, when asked for
    TP done{};              // when the real link returned
};

class Recorder {
public:
    std::atomic<bool> fingerprint{false};
    void add(const Call& c) {
        std::lock_guard lock(mu_);
        calls_.push_back(c);
    }
    std::vector<Call> since(TP t) const {
        std::lock_guard lock(mu_);
        std::vector<Call> out;
        for (const auto& c : calls_)
            if (c.at >= t) out.push_back(c);
        // Records go in as calls return; in the order the calls were made.
        std::stable_sort(out.begin(), out.end(), [](const Call& a, const Call& b) { return a.at < b.at; });
        return out;
    }
    void clear() {
        std::lock_guard lock(mu_);
        calls_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<Call> calls_;
};

std::uint64_t sample_print(std::span<const std::uint8_t> f) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < f.size(); i += 997) h = (h ^ f[i]) * 1099511628211ull;
    return h;
}

// Notes each call's instant before handing it to the real link.
class TimingLink final : public ForwardingLink {
public:
    TimingLink(LinkPtr inner, Recorder* rec, int gen) : ForwardingLink(std::move(inner)), rec_(rec), gen_(gen) {}
    void send_video_frame(std::uint64_t ts, std::span<const std::uint8_t> f) override {
        timed(Op::Video, ts, [&] { in_->send_video_frame(ts, f); }, f);
    }
    void send_video_frame_udp(std::uint64_t ts, std::span<const std::uint8_t> f) override {
        timed(Op::VideoUdp, ts, [&] { in_->send_video_frame_udp(ts, f); });
    }
    void send_encoded_frame(std::uint64_t ts, std::span<const std::uint8_t> au, std::uint8_t flags) override {
        timed(Op::Encoded, ts, [&] { in_->send_encoded_frame(ts, au, flags); });
    }
    void write_shm_frame(std::uint64_t ts, std::span<const std::uint8_t> f) override {
        timed(Op::Shm, ts, [&] { in_->write_shm_frame(ts, f); });
    }
    void send_audio(std::uint64_t ts, std::span<const float> a) override {
        timed(Op::Audio, ts, [&] { in_->send_audio(ts, a); });
    }
    void mark_shm_active() override {
        timed(Op::Active, 0, [&] { in_->mark_shm_active(); });
    }
    void shm_heartbeat() override {
        timed(Op::Heartbeat, 0, [&] { in_->shm_heartbeat(); });
    }
    void end_qzm_stream() override {
        timed(Op::End, 0, [&] { in_->end_qzm_stream(); });
    }
    void stop_control_loop() override {
        timed(Op::Stop, 0, [&] { in_->stop_control_loop(); });
    }

private:
    // Times the real call; the record goes in when it returns.
    template <class Fn>
    void timed(Op op, std::uint64_t ts, Fn&& fn, std::span<const std::uint8_t> f = {}) {
        Call c{op, Clock::now(), ts, gen_, 0, {}};
        fn();
        c.done = Clock::now();
        if (!f.empty() && rec_->fingerprint) c.print = sample_print(f);
        rec_->add(c);
    }
    Recorder* rec_;
    int gen_;
};

// The log file is a FIFO read here, so that every line gets the instant it was written.
class LogTap {
public:
    bool start(const fs::path& fifo) {
        if (::mkfifo(fifo.c_str(), 0600) != 0) return false;
        fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return false;
        if (!platform::log::open_file(fifo.string()).empty()) return false;
        thread_ = std::thread([this] { loop(); });
        return true;
    }
    ~LogTap() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The first line at or after t holding needle (and needle2 when given).
    std::optional<std::pair<TP, std::string>> first_after(TP t, const std::string& needle,
                                                          const std::string& needle2 = {}) const {
        std::lock_guard lock(mu_);
        for (const auto& [at, line] : lines_)
            if (at >= t && line.find(needle) != std::string::npos &&
                (needle2.empty() || line.find(needle2) != std::string::npos))
                return std::make_pair(at, line);
        return std::nullopt;
    }
    std::vector<std::pair<TP, std::string>> all_after(TP t, const std::string& needle) const {
        std::lock_guard lock(mu_);
        std::vector<std::pair<TP, std::string>> out;
        for (const auto& [at, line] : lines_)
            if (at >= t && line.find(needle) != std::string::npos) out.emplace_back(at, line);
        return out;
    }

private:
    void loop() {
        std::string part;
        char buf[8192];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::sleep_for(1ms);  // no writer yet (or between writes)
                continue;
            }
            const TP now = Clock::now();
            part.append(buf, std::size_t(n));
            std::size_t nl;
            std::lock_guard lock(mu_);
            while ((nl = part.find('\n')) != std::string::npos) {
                lines_.emplace_back(now, part.substr(0, nl));
                part.erase(0, nl + 1);
            }
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<std::pair<TP, std::string>> lines_;
};

template <class Map>
std::optional<typename Map::mapped_type> locked_find(std::mutex& mu, const Map& m, const typename Map::key_type& k) {
    std::lock_guard lock(mu);
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

// --- the receivers: a UDP peer (with a second socket that registers as a ring reader) and the
// ring itself ---

class Receiver {
public:
    Receiver() : peer_("127.0.0.1", 16 << 20) {}
    ~Receiver() { stop(); }

    bool connect(std::uint16_t ctrl_port) {
        peer_.set_target(ctrl_port);
        shm_peer_.set_target(ctrl_port);
        if (!peer_.handshake(3000ms)) return false;
        shm_peer_.hello(0x02, qzm::kQzmHelloFlagShm);
        thread_ = std::thread([this] { loop(); });
        return true;
    }
    // A new sender: the receiver finds it and validates afresh (from its own thread).
    void retarget(std::uint16_t ctrl_port) { retarget_.store(ctrl_port); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::optional<TP> first_video(std::uint64_t ts) const { return locked_find(mu_, video_, ts); }
    std::size_t video_since(TP t) const {
        std::lock_guard lock(mu_);
        return std::size_t(std::count_if(video_.begin(), video_.end(), [&](const auto& kv) { return kv.second >= t; }));
    }
    // First and last data packet from one sender's data port.
    std::optional<std::pair<TP, TP>> from_port(std::uint16_t port) const { return locked_find(mu_, ports_, port); }
    std::optional<TP> first_video_from(std::uint16_t port) const { return locked_find(mu_, port_video_, port); }
    double last_handshake_ms() const { return handshake_ms_.load(); }
    // Video frames seen from `from_ts` to `to_ts`: how many, and how many had all their data
    // packets (no parity repair counted).
    std::pair<std::size_t, std::size_t> frames_between(std::uint64_t from_ts, std::uint64_t to_ts) const {
        std::lock_guard lock(mu_);
        std::size_t seen = 0, whole = 0;
        for (auto it = packets_.lower_bound(from_ts); it != packets_.end() && it->first <= to_ts; ++it) {
            ++seen;
            if (it->second.first >= it->second.second) ++whole;
        }
        return {seen, whole};
    }

private:
    void loop() {
        TP next_hello = Clock::now() + 2s;
        while (!stop_) {
            if (std::uint16_t p = retarget_.exchange(0)) {
                const TP t0 = Clock::now();
                peer_.set_target(p);
                shm_peer_.set_target(p);
                bool ok = peer_.handshake(3000ms).has_value();
                handshake_ms_ = ok ? ms(Clock::now() - t0) : -1.0;
                shm_peer_.hello(0x02, qzm::kQzmHelloFlagShm);
            }
            if (Clock::now() >= next_hello) {  // a receiver that is heard from stays validated
                peer_.hello();
                shm_peer_.hello(0x02, qzm::kQzmHelloFlagShm);
                next_hello = Clock::now() + 2s;
            }
            while (shm_peer_.recv(0ms)) {
            }
            std::uint16_t from = 0;
            auto d = peer_.recv(20ms, &from);
            if (!d) continue;
            const TP now = Clock::now();
            auto pkt = qzmpeer::parse(d->data(), d->size());
            const auto* v = std::get_if<qzmpeer::Video>(&pkt);
            const bool data = v || std::holds_alternative<qzmpeer::Audio>(pkt);
            if (!data) continue;
            std::lock_guard lock(mu_);
            if (v) {
                video_.emplace(v->timestamp_ns, now);
                port_video_.emplace(from, now);
                auto& got = packets_[v->timestamp_ns];
                got.first += 1;
                got.second = v->count;
            }
            auto [it, fresh] = ports_.emplace(from, std::make_pair(now, now));
            if (!fresh) it->second.second = now;
        }
    }
    qzmpeer::Peer peer_;
    qzmpeer::Peer shm_peer_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint16_t> retarget_{0};
    std::atomic<double> handshake_ms_{0};
    mutable std::mutex mu_;
    std::map<std::uint64_t, TP> video_;
    std::map<std::uint16_t, std::pair<TP, TP>> ports_;
    std::map<std::uint16_t, TP> port_video_;
    std::map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> packets_;  // ts -> (packets, count)
};

std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
std::uint32_t le32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

class RingTap {
public:
    ~RingTap() { stop(); }
    bool open(const std::string& sender_name) {
        name_ = sender_name;
        if (!attach()) return false;
        thread_ = std::thread([this] { loop(); });
        return true;
    }
    // A new sender of the same name has its ring: the reader reattaches (from its own thread).
    void reattach() { reattach_ = true; }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::optional<TP> first_frame(std::uint64_t ts) const { return locked_find(mu_, frames_, ts); }
    // Every write noticed, in order.
    std::vector<TP> writes_since(TP t) const {
        std::lock_guard lock(mu_);
        std::vector<TP> out;
        for (auto w : writes_)
            if (w >= t) out.push_back(w);
        return out;
    }
    std::optional<TP> last_write_before(TP t) const {
        std::lock_guard lock(mu_);
        std::optional<TP> out;
        for (auto w : writes_)
            if (w < t) out = w;
        return out;
    }

private:
    bool attach() {
        auto r = std::make_unique<qzmpeer::RingReader>();
        if (!r->open(qzm::qzm_shm_name(name_), qzm::qzm_shm_sem_name(name_))) return false;
        reader_ = std::move(r);
        seen_ = reader_->write_count();
        return true;
    }
    void loop() {
        while (!stop_) {
            if (reattach_.exchange(false) && !attach()) ++failed_reattach;
            reader_->wait(20ms);
            const std::uint32_t count = reader_->write_count();
            const TP now = Clock::now();
            const std::uint8_t* base = reader_->header();
            const std::size_t slot = 32 + std::size_t(reader_->slot_size());
            std::lock_guard lock(mu_);
            for (std::uint32_t k = std::max(seen_, count >= 16 ? count - 16 : 0u); k < count; ++k) {
                const std::uint8_t* s = base + 128 + std::size_t(k % 16) * slot;
                writes_.push_back(now);
                if (le32(s + 12) >= kFrameBytes) frames_.emplace(le64(s), now);
            }
            seen_ = count;
        }
    }
public:
    std::atomic<int> failed_reattach{0};

private:
    std::string name_;
    std::unique_ptr<qzmpeer::RingReader> reader_;
    std::atomic<bool> reattach_{false};
    std::uint32_t seen_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::map<std::uint64_t, TP> frames_;
    std::vector<TP> writes_;
};

// --- one program sender with its task, as start-up builds it (its environment from
// program_task_env, its handle's parts from handle_with_parts), over timing links ---

class Rig {
public:
    Rig(std::string name, std::uint8_t codec) : name_(std::move(name)), codec_(codec) {}
    ~Rig() { stop(); }

    bool start(std::string& error) {
        auto factory = [this](const qzm::QzmSenderConfig& c) -> std::variant<LinkPtr, std::string> {
            auto made = qzm::QzmSender::create(c);
            if (auto* e = std::get_if<qzm::QzmError>(&made)) return e->message;
            qzm::QzmSender s = std::get<qzm::QzmSender>(made);
            int gen;
            {
                std::lock_guard lock(mu_);
                senders_.push_back(s);
                gen = int(senders_.size()) - 1;
            }
            if (on_new_sender) on_new_sender(s);
            return LinkPtr(std::make_shared<TimingLink>(wrap_sender(s), &rec, gen));
        };
        QzmSenderArgs args;
        args.name = name_;
        args.width = kW;
        args.height = kH;
        args.codec = codec_;
        args.bitrate_kbps = 8000;
        args.gop_size = 30;
        args.fec_n = 1;
        auto first = factory(sender_config({args.name, kW, kH, 0, 0}, args.codec, args.fec_n));
        if (auto* e = std::get_if<std::string>(&first)) {
            error = *e;
            return false;
        }
        queue_ = std::make_shared<QzmCommandChannel>();
        handle = handle_with_parts(std::get<LinkPtr>(first));
        handle.commands = queue_;

        ProgramTaskEnv env = program_task_env(args, handle, [](std::string_view, std::string) {}, nullptr,
                                              std::make_shared<playback::AudioCache>(), factory);
        task_ = std::thread([this, env = std::move(env)]() mutable {
            TimedIo io(queue_, &task_start_ns_);
            env.io = &io;
            if (auto fatal = run_program_sender(std::move(env))) std::fprintf(stderr, "task stopped: %s\n", fatal->c_str());
        });
        return true;
    }
    void stop() {
        if (queue_) queue_->close();
        if (task_.joinable()) task_.join();
    }
    void send(QzmCommand c) { queue_->send(std::move(c)); }
    // Stop, then let the task settle into its idle loop.
    void idle(std::chrono::milliseconds settle = 80ms) {
        send(QzmCommand{StopCmd{}});
        std::this_thread::sleep_for(settle);
        rec.clear();  // each measurement scans only its own calls
    }
    void play(const std::string& path, const std::string& id, int fps, bool loop) {
        qzm_play(handle, std::nullopt, path, id, 0.0, 0.0, std::pair<std::uint32_t, std::uint32_t>{fps, 1}, false, loop);
    }
    TP task_start() const { return TP(Clock::duration(task_start_ns_.load())); }
    int generation() const {
        std::lock_guard lock(mu_);
        return int(senders_.size()) - 1;
    }
    qzm::QzmSender sender(int gen) const {
        std::lock_guard lock(mu_);
        return senders_.at(std::size_t(gen));
    }
    std::optional<std::string> encoder() const {
        std::lock_guard lock(handle.detected_encoder->mutex);
        return handle.detected_encoder->value;
    }
    const std::string& name() const { return name_; }

    Recorder rec;
    core::QzmHandle handle;
    std::function<void(const qzm::QzmSender&)> on_new_sender;

private:
    std::string name_;
    std::uint8_t codec_;
    std::shared_ptr<QzmCommandChannel> queue_;
    std::thread task_;
    std::atomic<std::int64_t> task_start_ns_{0};
    mutable std::mutex mu_;
    std::vector<qzm::QzmSender> senders_;
};

// The first call of op (on the rig's sender in use) at or after t, waiting up to `limit`.
std::optional<Call> wait_call(const Rig& rig, Op op, TP t, std::chrono::milliseconds limit) {
    const TP end = Clock::now() + limit;
    do {
        for (const auto& c : rig.rec.since(t))
            if (c.op == op) return c;
        std::this_thread::sleep_for(1ms);
    } while (Clock::now() < end);
    return std::nullopt;
}

template <class F>
auto wait_for(F f, std::chrono::milliseconds limit) -> decltype(f()) {
    const TP end = Clock::now() + limit;
    for (;;) {
        if (auto v = f()) return v;
        if (Clock::now() >= end) return f();
        std::this_thread::sleep_for(1ms);
    }
}

std::optional<std::uint64_t> play_start_ts(const std::string& line) {
    auto p = line.find("ts_play_start=");
    if (p == std::string::npos) return std::nullopt;
    return std::strtoull(line.c_str() + p + 14, nullptr, 10);
}

// The clip's first frame at the link: the first access unit of an encoded play; for a raw play
// the frame stamped with the play start its log line names (the idle black frame and the warm-up
// frames go through the same call before it).
std::optional<Call> first_clip_frame(const Rig& rig, const LogTap& logs, const std::string& path, bool encoded, TP t0,
                                     std::chrono::milliseconds limit) {
    if (encoded) return wait_call(rig, Op::Encoded, t0, limit);
    auto line = wait_for([&] { return logs.first_after(t0, "[QZM] clip start: path='" + path + "'"); }, limit);
    if (!line) return std::nullopt;
    auto ts = play_start_ts(line->second);
    if (!ts) return std::nullopt;
    return wait_for(
        [&]() -> std::optional<Call> {
            for (const auto& c : rig.rec.since(t0))
                if (c.op == Op::Video && c.ts == *ts) return c;
            return std::nullopt;
        },
        1000ms);
}

// --- fire to first packet ---

bool g_trace = false;  // --trace: each fire's log lines with their times, on standard error

struct Milestone {
    std::string label, needle;
};

struct FireFigures {
    std::vector<double> to_link, to_udp, to_ring;
    std::map<std::string, std::vector<double>> parts;
    int missed = 0;
};

void fire_series(Rig& rig, Receiver& rx, RingTap* ring, const LogTap& logs, bool encoded, int fires,
                 const std::string& path, const std::vector<Milestone>& milestones, const std::function<void(int)>& fire,
                 FireFigures& f) {
    for (int i = 0; i < fires; ++i) {
        rig.idle();
        const TP t0 = Clock::now();
        fire(i);
        auto first = first_clip_frame(rig, logs, path, encoded, t0, 3000ms);
        if (!first) {
            ++f.missed;
            continue;
        }
        f.to_link.push_back(ms(first->at - t0));
        if (auto at = wait_for([&] { return rx.first_video(first->ts); }, 1000ms)) f.to_udp.push_back(ms(*at - t0));
        else if (g_trace) std::fprintf(stderr, "  no UDP packet of ts=%llu; receiver saw %zu video ts since the fire\n", (unsigned long long)first->ts, rx.video_since(t0));
        if (ring)
            if (auto at = wait_for([&] { return ring->first_frame(first->ts); }, 1000ms))
                f.to_ring.push_back(ms(*at - t0));
        // Each part from the previous milestone; the last (no log line) runs to the first frame's
        // link call.
        TP prev = t0;
        for (const auto& m : milestones) {
            std::optional<TP> at = first->at;
            if (!m.needle.empty()) {
                auto line = logs.first_after(prev, m.needle);
                at = line && line->first <= first->at ? std::optional<TP>(line->first) : std::nullopt;
            }
            if (!at) break;
            f.parts[m.label].push_back(ms(*at - prev));
            prev = *at;
        }
        if (g_trace) {
            for (const auto& [at, line] : logs.all_after(t0, ""))
                if (at <= first->at) std::fprintf(stderr, "  +%8.3f ms  %s\n", ms(at - t0), line.c_str());
            std::fprintf(stderr, "  +%8.3f ms  (first clip frame at the link)\n", ms(first->at - t0));
        }
    }
    rig.idle();
}

void print_fire(const std::string& title, const FireFigures& f, const std::vector<Milestone>& milestones, bool ring) {
    std::printf("%s\n", title.c_str());
    for (const auto& m : milestones) print_ms("  " + m.label, f.parts.count(m.label) ? f.parts.at(m.label) : std::vector<double>{});
    print_ms("fire -> first frame at the link call", f.to_link);
    print_ms("fire -> first UDP video packet at the receiver", f.to_udp);
    if (ring) print_ms("fire -> first ring slot of the clip", f.to_ring);
    if (f.missed) std::printf("  %d fire(s) gave no clip frame within 3 s\n", f.missed);
}

// H.264 fires the plain series does not make: the encoder that a clip takes is kept open from the
// clip before (or opened ahead while the output idles), so these are the cases where it is not
// simply there. A fire while a clip plays (its encoder is still in use as the fire arrives: the
// next clip's first unit follows the stream end); fires alternating 25 and 30 fps (no kept encoder
// matches, so one opens while the file opens).
void h264_fire_cases(Rig& rig, Receiver& rx, const LogTap& logs, const std::string& clip, const std::string& other_clip,
                     int fires) {
    std::vector<double> refire_link, refire_udp, rate_link, rate_udp;
    int missed = 0;
    const auto note = [&](TP t0, const std::optional<Call>& first, std::vector<double>& link, std::vector<double>& udp) {
        if (!first) {
            ++missed;
            return;
        }
        link.push_back(ms(first->at - t0));
        if (auto at = wait_for([&] { return rx.first_video(first->ts); }, 1000ms)) udp.push_back(ms(*at - t0));
        if (g_trace) {
            for (const auto& [at, line] : logs.all_after(t0, ""))
                if (at <= first->at) std::fprintf(stderr, "  +%8.3f ms  %s\n", ms(at - t0), line.c_str());
            std::fprintf(stderr, "  +%8.3f ms  (first clip unit at the link)\n", ms(first->at - t0));
        }
    };
    for (int i = 0; i < fires; ++i) {
        rig.idle();
        rig.play(clip, "playing-" + std::to_string(i), 30, false);
        if (!wait_call(rig, Op::Encoded, Clock::now() - 1ms, 3000ms)) {
            ++missed;
            continue;
        }
        std::this_thread::sleep_for(200ms);
        const TP t0 = Clock::now();
        rig.play(other_clip, "refire-" + std::to_string(i), 30, false);
        std::optional<Call> first;
        if (auto end = wait_call(rig, Op::End, t0, 3000ms)) first = wait_call(rig, Op::Encoded, end->at, 3000ms);
        note(t0, first, refire_link, refire_udp);
    }
    for (int i = 0; i < fires; ++i) {
        rig.idle();
        const TP t0 = Clock::now();
        rig.play(clip, "rate-" + std::to_string(i), i % 2 ? 30 : 25, false);
        note(t0, wait_call(rig, Op::Encoded, t0, 3000ms), rate_link, rate_udp);
    }
    rig.idle();
    std::printf("H.264: fires where no kept encoder is at hand\n");
    print_ms("  fire while playing -> link call", refire_link);
    print_ms("  fire while playing -> first UDP packet", refire_udp);
    print_ms("  25/30 fps in turn -> link call", rate_link);
    print_ms("  25/30 fps in turn -> first UDP packet", rate_udp);
    if (missed) std::printf("  %d fire(s) gave no clip unit within 3 s\n", missed);
}

// ffmpeg alone: the tool's wall time for the first NV12 frame, and libavformat/libavcodec in
// process (open, first decoded picture converted to NV12).
void reference_first_frame(const std::string& clip, int tool_runs, int runs) {
    std::vector<double> tool;
    for (int i = 0; i < tool_runs; ++i) {
        const TP t0 = Clock::now();
        playback::FfmpegPipe p;
        if (!p.start("ffmpeg", {"-v", "error", "-nostdin", "-i", clip, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                                "nv12", "-"})
                 .empty())
            break;
        p.read_all();
        p.wait();
        tool.push_back(ms(Clock::now() - t0));
    }
    std::vector<double> open_ms, first_ms, total_ms;
    for (int i = 0; i < runs; ++i) {
        const TP t0 = Clock::now();
        AVFormatContext* fmt = nullptr;
        if (avformat_open_input(&fmt, clip.c_str(), nullptr, nullptr) < 0) break;
        avformat_find_stream_info(fmt, nullptr);
        const AVCodec* codec = nullptr;
        const int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(ctx, fmt->streams[vs]->codecpar);
        avcodec_open2(ctx, codec, nullptr);
        const TP opened = Clock::now();
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        bool got = false;
        while (!got && av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == vs && avcodec_send_packet(ctx, pkt) >= 0)
                got = avcodec_receive_frame(ctx, frame) >= 0;
            av_packet_unref(pkt);
        }
        if (got) {
            std::vector<std::uint8_t> nv12(kFrameBytes);
            SwsContext* sws = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), int(kW), int(kH),
                                             AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
            std::uint8_t* dst[2] = {nv12.data(), nv12.data() + std::size_t(kW) * kH};
            int stride[2] = {int(kW), int(kW)};
            sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
            sws_freeContext(sws);
            const TP done = Clock::now();
            open_ms.push_back(ms(opened - t0));
            first_ms.push_back(ms(done - opened));
            total_ms.push_back(ms(done - t0));
        }
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
    }
    std::printf("reference: ffmpeg alone on the same file\n");
    print_ms("ffmpeg -frames:v 1 -pix_fmt nv12, wall time", tool);
    print_ms("libav in process: open", open_ms);
    print_ms("libav in process: first picture as NV12", first_ms);
    print_ms("libav in process: open + first picture", total_ms);
}

// --- pacing ---

struct Schedule {
    std::vector<double> late_ms;
    std::vector<TP> stalls;  // the due times the loop missed by more than 10 ms
};

// A plain sleep_until loop on the same schedule: the machine's own jitter, measured meanwhile.
Schedule ideal_schedule(std::uint64_t period_ns, double seconds) {
    Schedule s;
    const TP start = Clock::now();
    const std::uint64_t n = std::uint64_t(seconds * 1e9 / double(period_ns));
    for (std::uint64_t k = 1; k <= n; ++k) {
        const TP due = start + std::chrono::nanoseconds(k * period_ns);
        std::this_thread::sleep_until(due);
        s.late_ms.push_back(ms(Clock::now() - due));
        if (s.late_ms.back() > 10.0) s.stalls.push_back(due);
    }
    return s;
}

// The time the host took from this process's CPUs (the "steal" column of /proc/stat), sampled
// every 10 ms: a virtual machine's cores can stall while no process of the guest runs on them.
class StealSampler {
public:
    StealSampler() {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set)) cpus_.insert(c);
        tick_ms_ = 1000.0 / double(sysconf(_SC_CLK_TCK));
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                const auto v = read();
                {
                    std::lock_guard lock(mu_);
                    samples_.emplace_back(Clock::now(), v);
                }
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~StealSampler() { finish(); }
    void finish() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    // Milliseconds stolen from these CPUs between a and b (summed over the CPUs).
    double between(TP a, TP b) const {
        std::lock_guard lock(mu_);
        auto at = [&](TP t) {
            auto it = std::lower_bound(samples_.begin(), samples_.end(), t,
                                       [](const auto& s, TP x) { return s.first < x; });
            if (it == samples_.end()) return samples_.empty() ? 0ull : samples_.back().second;
            return it->second;
        };
        return double(at(b) - at(a)) * tick_ms_;
    }
    TP first() const {
        std::lock_guard lock(mu_);
        return samples_.empty() ? Clock::now() : samples_.front().first;
    }
    TP last() const {
        std::lock_guard lock(mu_);
        return samples_.empty() ? Clock::now() : samples_.back().first;
    }

private:
    unsigned long long read() const {
        std::FILE* f = std::fopen("/proc/stat", "r");
        if (!f) return 0;
        unsigned long long sum = 0;
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            int cpu = -1;
            unsigned long long v[8] = {};
            if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3],
                            &v[4], &v[5], &v[6], &v[7]) == 9 &&
                cpus_.count(cpu))
                sum += v[7];
        }
        std::fclose(f);
        return sum;
    }
    std::set<int> cpus_;
    double tick_ms_ = 10;
    mutable std::mutex mu_;
    std::vector<std::pair<TP, unsigned long long>> samples_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void pacing_run(Rig& rig, const LogTap& logs, const std::string& clip, int fps, double seconds, bool encoded,
                const Receiver* rx = nullptr) {
    const Op op = encoded ? Op::Encoded : Op::Video;
    const std::uint64_t dur = frame_duration_ns({std::uint32_t(fps), 1});
    rig.idle();
    const int gen = rig.generation();
    const TP t0 = Clock::now();
    rig.play(clip, "pace-" + std::to_string(fps), fps, false);
    auto first = first_clip_frame(rig, logs, clip, encoded, t0, 5000ms);
    if (!first) {
        std::printf("  %d fps: no clip frame within 5 s\n", fps);
        rig.idle();
        return;
    }
    Schedule ideal;
    StealSampler steal;
    std::thread ref([&] { ideal = ideal_schedule(dur, seconds); });
    std::this_thread::sleep_until(first->at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    const TP t_end = Clock::now();
    const std::vector<Call> calls = rig.rec.since(first->at);
    ref.join();
    steal.finish();
    rig.idle();

    const TP origin = rig.task_start();
    std::vector<double> late;
    std::vector<double> lead, busy;
    std::uint64_t skipped = 0, frames = 0, prev_ts = 0, audio_ts = 0, first_ts = 0;
    std::vector<TP> skips;  // when the frame after each skip reached the link
    bool have_audio = false;
    double drift = 0;
    for (const auto& c : calls) {
        if (c.at > t_end || c.gen != gen) continue;
        if (c.op == Op::Audio) {
            audio_ts = c.ts;
            have_audio = true;
        }
        if (c.op != op || c.ts < first->ts) continue;
        const double l = ms(c.at - (origin + std::chrono::nanoseconds(c.ts)));
        busy.push_back(ms(c.done - c.at));
        late.push_back(l);
        drift = l;
        if (frames > 0 && c.ts > prev_ts && c.ts - prev_ts != dur) {
            skipped += (c.ts - prev_ts) / dur - 1;
            skips.push_back(c.at);
        }
        if (frames == 0) first_ts = c.ts;
        prev_ts = c.ts;
        ++frames;
        if (have_audio) lead.push_back((double(audio_ts) - double(c.ts)) / 1e6);
    }
    const std::string label = std::to_string(fps) + " fps, link call minus due";
    print_ms(label, late);
    print_ms(std::to_string(fps) + " fps, sleep_until loop (reference)", ideal.late_ms);
    print_ms(std::to_string(fps) + " fps, time inside the link's frame call", busy);
    std::printf("  %-46s %.3f ms after %llu frames; %llu frame time(s) skipped\n", "drift at the last frame", drift,
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(skipped));
    if (!skips.empty()) {
        // A skip follows a stall of the machine when the reference loop, on the same cores, missed
        // a due time by more than 10 ms in the half second before it.
        std::size_t after_stall = 0;
        for (TP at : skips)
            after_stall += std::any_of(ideal.stalls.begin(), ideal.stalls.end(),
                                       [&](TP st) { return st <= at && at - st <= 500ms; });
        std::printf("  %-46s %zu of %zu within 0.5 s after the reference loop missed a due time by > 10 ms"
                    " (%zu such misses)\n",
                    "skips after a stall of the machine", after_stall, skips.size(), ideal.stalls.size());
        // The same against the host: how much it stole from the bench's CPUs in the half second
        // before each skip, beside how often any half second of the run saw as much.
        std::vector<double> before;
        for (TP at : skips) before.push_back(steal.between(at - 500ms, at));
        std::vector<double> every;
        for (TP w = steal.first(); w + 500ms <= steal.last(); w += 500ms) every.push_back(steal.between(w, w + 500ms));
        print_ms("host steal on the bench's CPUs, 0.5 s before a skip", before);
        print_ms("host steal, every 0.5 s of the run (reference)", every);
    }
    if (rx && frames > 0) {
        std::this_thread::sleep_for(100ms);  // the last frame's datagrams arrive
        const auto [seen, whole] = rx->frames_between(first_ts, prev_ts);
        std::printf("  %-46s %zu of %llu frames sent, %zu of them with every data packet\n", "at the loopback receiver",
                    seen, static_cast<unsigned long long>(frames), whole);
        if (seen < frames) {
            // Where the frames the receiver never saw lie: runs of consecutive frames, by frame number.
            std::string runs;
            std::uint64_t run_start = 0, run_len = 0, listed = 0;
            for (const auto& c : calls) {
                if (c.at > t_end || c.gen != gen || c.op != op || c.ts < first_ts) continue;
                const bool got = rx->first_video(c.ts).has_value();
                const std::uint64_t k = (c.ts - first_ts) / dur;
                if (!got && run_len == 0) run_start = k;
                if (!got) ++run_len;
                if (got && run_len > 0) {
                    if (listed++ < 12) runs += " " + std::to_string(run_start) + "+" + std::to_string(run_len);
                    run_len = 0;
                }
            }
            if (run_len > 0 && listed++ < 12) runs += " " + std::to_string(run_start) + "+" + std::to_string(run_len);
            std::printf("  %-46s%s%s\n", "frames not seen (first+count)", runs.c_str(), listed > 12 ? " ..." : "");
        }
    }
    if (lead.empty()) {
        std::printf("  %-46s no sound before the frames\n", "audio lead");
    } else {
        const auto [lo, hi] = std::minmax_element(lead.begin(), lead.end());
        const auto out = std::count_if(lead.begin(), lead.end(), [](double x) { return x < 0 || x >= 33.334; });
        print_ms(std::to_string(fps) + " fps, audio ts sent minus video ts", lead);
        std::printf("  %-46s min %.3f  max %.3f ms; %lld of %zu frames outside [0, 33.333)\n",
                    "audio lead against one chunk", *lo, *hi, static_cast<long long>(out), lead.size());
    }
}

// --- under load ---

// Raw 1080p30 to the receiver while busy processes load the machine; frames skipped at the link
// and completeness at the receiver, pacing beside a sleep_until loop on the same schedule. The
// busy processes go on the machine's last cores outside the bench's own set when there are
// enough of them (the measured process keeps its cores, e.g. under taskset), else on the last
// cores of its set with at least one left free.
void load_run(Rig& rig, const Receiver& rx, const LogTap& logs, const std::string& clip, double seconds, int busy) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cores, others;
    const int online = int(::sysconf(_SC_NPROCESSORS_ONLN));
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int c = 0; c < std::min(online, CPU_SETSIZE); ++c) (CPU_ISSET(c, &allowed) ? cores : others).push_back(c);
    std::vector<int> taken;
    if (busy > 0 && int(others.size()) >= busy) {
        taken.assign(others.end() - busy, others.end());
    } else {
        const int n = std::max(0, std::min<int>(busy, int(cores.size()) - 1));
        taken.assign(cores.end() - n, cores.end());
    }
    std::string list, own;
    for (int c : taken) list += (list.empty() ? "" : ",") + std::to_string(c);
    for (int c : cores) own += (own.empty() ? "" : ",") + std::to_string(c);
    std::printf("raw 1080p30 for %.0f s with %zu busy process(es) on core(s) %s; the bench on core(s) %s\n", seconds,
                taken.size(), list.empty() ? "-" : list.c_str(), own.c_str());
    bench::BusyLoops load(taken);
    std::this_thread::sleep_for(500ms);
    pacing_run(rig, logs, clip, 30, seconds, false, &rx);
}

// --- loop gap ---

void loop_gap(Rig& rig, const LogTap& logs, const std::string& clip, bool prefetch, int passes) {
    const std::uint64_t dur = frame_duration_ns({30, 1});
    rig.idle();
    rig.rec.fingerprint = true;
    const int gen = rig.generation();
    const std::string id = prefetch ? "loop-prefetch" : "loop-held";
    const TP t0 = Clock::now();
    if (prefetch) {
        rig.play(clip, id, 30, true);
    } else {
        // A play without the loop flag starts no prefetch; the live loop table makes it loop.
        rig.play(clip, id, 30, false);
        std::lock_guard lock(rig.handle.loop_flags->mutex);
        rig.handle.loop_flags->value[id] = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1150 * passes));
    std::vector<Call> calls;
    for (const auto& c : rig.rec.since(t0))
        if (c.gen == gen) calls.push_back(c);
    rig.idle();
    rig.rec.fingerprint = false;
    {
        std::lock_guard lock(rig.handle.loop_flags->mutex);
        rig.handle.loop_flags->value.erase(id);
    }
    std::set<std::uint64_t> play_starts;
    for (const auto& [at, line] : logs.all_after(t0, "[QZM] clip start:"))
        if (auto ts = play_start_ts(line)) play_starts.insert(*ts);
    std::vector<double> to_first, to_decoded, to_player;
    int repeats = 0, restarts = 0;
    for (std::size_t e = 0; e < calls.size(); ++e) {
        if (calls[e].op != Op::End) continue;
        const Call* last = nullptr;
        for (std::size_t k = e; k-- > 0;)
            if (calls[k].op == Op::Video) {
                last = &calls[k];
                break;
            }
        const Call* first = nullptr;
        const Call* decoded = nullptr;
        std::vector<const Call*> after;
        const Call* active = nullptr;
        for (std::size_t k = e + 1; k < calls.size() && calls[k].op != Op::End; ++k) {
            if (calls[k].op == Op::Video) after.push_back(&calls[k]);
            if (calls[k].op == Op::Active && !active) active = &calls[k];
        }
        if (!last || after.empty()) continue;
        first = after.front();
        for (std::size_t k = 0; k < after.size() && !decoded; ++k) {
            if (play_starts.count(after[k]->ts)) decoded = after[k];
            // Without the log line: the play's frames are one frame duration apart.
            else if (k + 1 < after.size() && after[k + 1]->ts - after[k]->ts == dur)
                decoded = after[k];
        }
        ++restarts;
        to_first.push_back(ms(first->at - last->at));
        if (active) to_player.push_back(ms(active->at - calls[e].at));
        if (decoded) to_decoded.push_back(ms(decoded->at - last->at));
        if (first->print == last->print) ++repeats;
    }
    std::printf("%s (%d restarts)\n", prefetch ? "loop with the loop-start prefetch" : "loop without prefetch (the held last frame)",
                restarts);
    print_ms("end of pass (stream ended) -> player's start", to_player);
    print_ms("last frame -> first frame of the next pass", to_first);
    print_ms("last frame -> first decoded frame of the pass", to_decoded);
    std::printf("  %-46s %d of %d restarts\n", "first frame repeats the last one", repeats, restarts);
}

// --- reconfiguration while idle ---

void reconfig_downtime(Rig& rig, Receiver& rx, RingTap* ring, int times) {
    rig.idle(400ms);
    std::this_thread::sleep_for(300ms);  // the old sender's idle traffic, recorded
    std::vector<double> at_link, at_rx, at_ring, handshake, whole;
    int ring_lost = 0, rx_lost = 0, new_frames = 0;
    for (int i = 0; i < times; ++i) {
        const int old_gen = rig.generation();
        const std::uint16_t old_port = rig.sender(old_gen).data_port();
        const TP t0 = Clock::now();
        {
            std::lock_guard lock(rig.handle.pending_reconfig->mutex);
            rig.handle.pending_reconfig->value = core::QzmReconfig{8000, 30, 0, std::uint8_t(i % 2 ? 2 : 1)};
        }
        rig.send(QzmCommand{ReconfigureCmd{}});
        auto fresh = wait_for([&]() -> std::optional<int> {
            return rig.generation() > old_gen ? std::optional<int>(rig.generation()) : std::nullopt;
        }, 2000ms);
        if (!fresh) {
            std::printf("  reconfiguration %d made no new sender within 2 s\n", i);
            continue;
        }
        const std::uint16_t new_port = rig.sender(*fresh).data_port();
        auto got = wait_for([&] { return rx.from_port(new_port); }, 3000ms);
        std::this_thread::sleep_for(300ms);
        // The task's side: the old sender's last call to the new one's first.
        std::optional<TP> old_last, new_first;
        for (const auto& c : rig.rec.since(t0 - 1s)) {
            if (c.gen == old_gen && c.op != Op::End && c.op != Op::Stop) old_last = c.at;
            if (c.gen == *fresh && !new_first) new_first = c.at;
        }
        if (old_last && new_first) at_link.push_back(ms(*new_first - *old_last));
        if (rx.first_video_from(new_port)) ++new_frames;
        auto old_rx = rx.from_port(old_port);
        if (got && old_rx) {
            at_rx.push_back(ms(got->first - old_rx->second));
            whole.push_back(ms(got->first - t0));
            handshake.push_back(rx.last_handshake_ms());
        } else {
            ++rx_lost;
        }
        if (ring) {
            auto before = ring->last_write_before(t0);
            auto after = ring->writes_since(t0);
            if (before && !after.empty())
                at_ring.push_back(ms(after.front() - *before));
            else
                ++ring_lost;
        }
    }
    std::printf("reconfiguration while idle (raw to raw, fec_n 1 and 2 in turn; %d times)\n", times);
    print_ms("old sender's last call -> new one's first (link)", at_link);
    print_ms("last packet old -> first packet new (receiver)", at_rx);
    print_ms("  of which the receiver's new handshake", handshake);
    print_ms("Reconfigure sent -> first packet new (receiver)", whole);
    if (ring) print_ms("last ring write old -> first new (reader reattached)", at_ring);
    if (rx_lost) std::printf("  %d time(s) the receiver got nothing from the new sender within 3 s\n", rx_lost);
    if (ring_lost) std::printf("  %d time(s) the ring reader saw no write after the change\n", ring_lost);
    if (ring && ring->failed_reattach) std::printf("  %d time(s) the ring could not be reopened\n", ring->failed_reattach.load());
    std::printf("  video frames from the new sender while idle: %d of %d times (its black frame was sent before)\n",
                new_frames, times);
    std::printf("  (idle with a receiver, the stream is 33.3 ms blocks of silence; one block is the reference gap)\n");
}

class QuietHost : public core::Host {
public:
    void emit(std::string_view, std::string) override {}
    void run_on_main(std::function<void()> fn) override { fn(); }
    std::uintptr_t native_window_handle() const override { return 0; }
    int window_count() const override { return 0; }
    void exit(int) override {}
};

struct Options {
    int fires = 20;
    double seconds = 10;
    double drift_minutes = 0;
    double load_seconds = 20;
    int busy = 4;
    bool full = false;
    std::set<std::string> only;
    bool want(const std::string& s) const { return only.empty() || only.count(s); }
};

void usage() {
    std::printf(
        "clip_bench: the link's program sender on real clips (raw 1080p and H.264), figures beside references\n"
        "  --fires N          fires per fire-to-first-packet series (default 20)\n"
        "  --seconds S        length of each pacing run (default 10)\n"
        "  --full             60 s pacing runs, a 10-minute drift run (raw 30 fps), the H.264 fires through\n"
        "                     the dispatcher too and 20 runs of the ffmpeg tool (default 10)\n"
        "  --drift-minutes M  a drift run of M minutes (raw 30 fps)\n"
        "  --load-minutes M   length of the raw 1080p30 run under load (default 20 s; --full: 10 minutes)\n"
        "  --busy N           busy processes for that run, one per core: on cores outside the bench's own set\n"
        "                     when there are N of them, else on its own leaving one free (default 4)\n"
        "  --only LIST        comma-separated: fire,h264-cases,dispatch,pacing,load,loop,reconfig (default all)\n"
        "  --trace            each fire's log lines with their times, on standard error\n"
        "Default run: under two minutes (the pacing runs take one of them). Media are made with ffmpeg in a\n"
        "temp folder and removed at the end.\n");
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
        } else if (a == "--fires") {
            o.fires = std::max(1, std::atoi(next()));
        } else if (a == "--seconds") {
            o.seconds = std::max(1.0, std::atof(next()));
        } else if (a == "--trace") {
            g_trace = true;
        } else if (a == "--full") {
            o.seconds = 60;
            o.drift_minutes = 10;
            o.load_seconds = 600;
            o.full = true;
        } else if (a == "--load-minutes") {
            o.load_seconds = std::max(1.0, std::atof(next()) * 60);
        } else if (a == "--busy") {
            o.busy = std::max(0, std::atoi(next()));
        } else if (a == "--drift-minutes") {
            o.drift_minutes = std::atof(next());
        } else if (a == "--only") {
            o.only = bench::comma_list(next());
        } else {
            usage();
            return 2;
        }
    }
    const TP bench_start = Clock::now();
    ::signal(SIGPIPE, SIG_IGN);  // the log FIFO outlives its reader at the very end

    const std::string tag = std::to_string(::getpid());
    const bench::ScratchDir scratch("ruze-clip-bench-");
    const fs::path& dir = scratch.path();

    LogTap logs;
    if (!logs.start(dir / "log.fifo")) {
        std::fprintf(stderr, "could not open the log FIFO\n");
        return 1;
    }

    // The media, made side by side.
    const std::string fire_clip = (dir / "fire.mp4").string(), loop_clip = (dir / "loop.mp4").string();
    std::map<int, std::string> pace_clips;
    for (int fps : {25, 30, 60}) pace_clips[fps] = (dir / ("pace" + std::to_string(fps) + ".mp4")).string();
    const std::string drift_clip = (dir / "drift.mp4").string(), load_clip = (dir / "load.mp4").string();
    {
        std::vector<std::pair<std::string, std::function<bool()>>> jobs;
        jobs.emplace_back(fire_clip, [&] { return make_clip(fire_clip, 30, 4); });
        jobs.emplace_back(loop_clip, [&] { return make_clip(loop_clip, 30, 1); });
        if (o.want("pacing"))
            for (auto& [fps, path] : pace_clips) {
                const int f = fps;
                const std::string p = path;
                jobs.emplace_back(p, [&o, f, p] { return make_clip(p, f, o.seconds + 3); });
            }
        if (o.drift_minutes > 0)
            jobs.emplace_back(drift_clip, [&] { return make_clip(drift_clip, 30, o.drift_minutes * 60 + 3); });
        if (o.want("load"))
            jobs.emplace_back(load_clip, [&] { return make_clip(load_clip, 30, o.load_seconds + 3); });
        std::vector<std::thread> threads;
        std::atomic<bool> ok{true};
        for (std::size_t k = 0; k < jobs.size(); k += 3) {
            for (std::size_t j = k; j < std::min(jobs.size(), k + 3); ++j)
                threads.emplace_back([&, j] {
                    if (!jobs[j].second()) ok = false;
                });
            for (auto& t : threads) t.join();
            threads.clear();
        }
        if (!ok) {
            std::fprintf(stderr, "could not make the clips with ffmpeg\n");
            return 1;
        }
    }

    const TP media_done = Clock::now();
    Receiver raw_rx, enc_rx;
    Rig raw("ruze-bench-raw-" + tag, 0), enc("ruze-bench-h264-" + tag, 1);
    RingTap ring;
    std::string err;
    if (!raw.start(err) || !enc.start(err)) {
        std::fprintf(stderr, "could not create a link sender: %s\n", err.c_str());
        return 1;
    }
    // Only the senders that replace the first: a retarget to the first one made the receiver
    // validate afresh once its thread ran, and it lost what came meanwhile (the first clip's
    // first seconds of frames).
    raw.on_new_sender = [&](const qzm::QzmSender& s) {
        raw_rx.retarget(s.ctrl_port());
        ring.reattach();
    };
    std::this_thread::sleep_for(200ms);  // the H.264 rig settles its encoder
    if (!raw_rx.connect(raw.sender(raw.generation()).ctrl_port()) ||
        !enc_rx.connect(enc.sender(enc.generation()).ctrl_port())) {
        std::fprintf(stderr, "the loopback receiver could not validate\n");
        return 1;
    }
    const bool have_ring = ring.open(raw.name());
    const auto encoder = enc.encoder();
    const bool have_h264 = encoder.has_value();
    std::printf("clip_bench: 1920x1080, receiver on 127.0.0.1, ring reader %s; H.264 encoder: %s\n",
                have_ring ? "attached" : "NOT attached", have_h264 ? encoder->c_str() : "none (the sender went raw)");

    const std::vector<Milestone> raw_steps = {{"open (fire -> video decoder opened)", "[av] NV12 video decoder opened"},
                                              {"first frame (-> decoded, as NV12)", "[av] NV12 first frame ready"},
                                              {"hand-off (-> the link call)", ""}};
    // The player logs its "first unit ready" line when the pipeline's first unit reaches it.
    const std::vector<Milestone> enc_steps = {
        {"open (fire -> video decoder opened)", "[av] encoded video decoder opened"},
        {"encoder ready (-> kept or opened)", "[av] encoder context ready"},
        {"first AU at the player (-> its log line)", "[QZM] encoded first unit ready"},
        {"first-audio wait (-> link)", ""}};

    if (o.want("fire")) {
        reference_first_frame(fire_clip, o.full ? o.fires : std::min(o.fires, 10), o.fires);
        FireFigures f;
        fire_series(raw, raw_rx, have_ring ? &ring : nullptr, logs, false, o.fires, fire_clip, raw_steps,
                    [&](int i) { raw.play(fire_clip, "fire-" + std::to_string(i), 30, false); }, f);
        print_fire("raw: qzm_play -> first packet", f, raw_steps, have_ring);
        if (have_h264) {
            FireFigures g;
            fire_series(enc, enc_rx, nullptr, logs, true, o.fires, fire_clip, enc_steps,
                        [&](int i) { enc.play(fire_clip, "fire-" + std::to_string(i), 30, false); }, g);
            print_fire("H.264: qzm_play -> first packet (an encoded sender keeps no ring)", g, enc_steps, false);
        }
    }
    if (have_h264 && o.want("h264-cases")) h264_fire_cases(enc, enc_rx, logs, fire_clip, loop_clip, o.fires);

    if (o.want("dispatch")) {
        // The page's fire through the dispatcher: play_to_ndi finds the clip in the library and
        // queues it at both outputs (the NDI queue is absent here, so only the link plays it).
        auto run_dispatch = [&](Rig& rig, Receiver& rx, RingTap* rt, bool encoded, const std::vector<Milestone>& steps,
                                const char* title) {
            core::AppState app;
            app.library = std::make_shared<core::Library>();
            model::MediaItem item;
            item.id = "dispatch-clip";
            item.name = "fire";
            item.local_path = fire_clip;
            item.duration_secs = 4.0;  // under 5 s: no re-fire throttle
            item.fps_num = 30;
            item.fps_den = 1;
            app.library->state.media.push_back(item);
            app.qzm_program = rig.handle;
            app.clip_volumes = std::make_shared<core::ClipVolumes>();
            QuietHost host;
            FireFigures f;
            fire_series(rig, rx, rt, logs, encoded, o.fires, fire_clip, steps,
                        [&](int) {
                            shell::invoke_handler(app, host, "play_to_ndi", R"({"id":"dispatch-clip","startSecs":0})",
                                                  [](bool, std::string) {});
                        },
                        f);
            print_fire(title, f, steps, rt != nullptr);
        };
        run_dispatch(raw, raw_rx, have_ring ? &ring : nullptr, false, raw_steps, "raw: play_to_ndi (dispatcher) -> first packet");
        if (have_h264 && o.full) run_dispatch(enc, enc_rx, nullptr, true, enc_steps, "H.264: play_to_ndi (dispatcher) -> first packet");
    }

    if (o.want("pacing")) {
        std::printf("pacing over %.0f s per rate (due = task start + frame timestamp)\n", o.seconds);
        std::printf(" raw 1080p\n");
        for (int fps : {25, 30, 60}) pacing_run(raw, logs, pace_clips[fps], fps, o.seconds, false);
        if (have_h264) {
            std::printf(" H.264 1080p (%s)\n", encoder->c_str());
            for (int fps : {25, 30, 60}) pacing_run(enc, logs, pace_clips[fps], fps, o.seconds, true);
        }
    }
    if (o.drift_minutes > 0) {
        std::printf("drift run: raw 1080p30 over %.1f minutes\n", o.drift_minutes);
        pacing_run(raw, logs, drift_clip, 30, o.drift_minutes * 60, false);
    }

    if (o.want("load")) load_run(raw, raw_rx, logs, load_clip, o.load_seconds, o.busy);

    if (o.want("loop")) {
        std::printf("loop gap on the raw sender, a 1 s 1080p30 clip; the task waits %.0f ms by design\n",
                    double(kLoopGap.count()) / 1e6);
        loop_gap(raw, logs, loop_clip, true, 5);
        loop_gap(raw, logs, loop_clip, false, 5);
    }

    if (o.want("reconfig")) reconfig_downtime(raw, raw_rx, have_ring ? &ring : nullptr, 5);

    std::printf("bench time %.0f s, of which making the media %.0f s\n", ms(Clock::now() - bench_start) / 1e3,
                ms(media_done - bench_start) / 1e3);
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    ring.stop();
    raw_rx.stop();
    enc_rx.stop();
    raw.stop();
    enc.stop();
    return 0;
}
