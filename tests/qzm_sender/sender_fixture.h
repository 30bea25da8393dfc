// A virtual clock with a scripted command queue, and a link that records what it is sent, for
// checking the sender tasks' timing rules without waiting.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qzm_sender/link.h"
#include "qzm_sender/sender_io.h"

namespace qzs_test {

using namespace ruze::qzm_sender;

// Time stands still until the task waits: a wait jumps straight to its deadline or to the next
// scripted command. Past `until`, the queue reads as closed and the task ends.
class VirtualIo : public SenderIo {
public:
    // The clock starts one hour past the epoch, not at zero, so times shortly before the start
    // stay positive. `until` counts from that start.
    explicit VirtualIo(Nanos until) : t_(TimePoint{} + std::chrono::hours(1)), start_(t_), limit_(t_ + until) {}

    TimePoint start() const { return start_; }
    Nanos elapsed() const { return t_ - start_; }
    template <class M>
    void queue(M m) {
        ready_.push_back(QzmCommand{std::move(m)});
    }
    template <class M>
    void at(Nanos when, M m) {
        // `when` counts from the start, not from the current time. Commands with equal times keep
        // the order in which they were added, and one already due comes out at the next receive.
        scheduled_.emplace(start_ + when, QzmCommand{std::move(m)});
    }
    void advance(Nanos d) { t_ += d; }

    TimePoint now() override { return t_; }
    // Ready commands come first and cost no time, then a scheduled command due by the deadline,
    // then the limit, then a plain timeout. With the clock at 0, a command at 30 ms and a deadline
    // of 33 ms, the first call returns the command at 30 ms and a second one times out at 33 ms.
    Received recv_until(TimePoint deadline) override {
        if (auto r = take_ready(); r.is_command()) return r;
        // This comes before the limit check, so a command scheduled past `until` still arrives if
        // the deadline reaches it.
        if (!scheduled_.empty() && scheduled_.begin()->first <= deadline) {
            t_ = std::max(t_, scheduled_.begin()->first);
            return take_ready();
        }
        // A deadline exactly on the limit is still an ordinary timeout; only a later one closes
        // the queue.
        if (deadline > limit_) {
            t_ = std::max(t_, limit_);
            return Received{Received::Kind::Closed};
        }
        t_ = std::max(t_, deadline);
        return Received{};
    }
    Received try_recv() override { return take_ready(); }
    // Commands that fall due during the sleep stay scheduled until the next receive, and the limit
    // is not checked here.
    void sleep_until(TimePoint deadline) override { t_ = std::max(t_, deadline); }

private:
    Received take_ready() {
        // Due commands join behind those already queued, earliest first.
        while (!scheduled_.empty() && scheduled_.begin()->first <= t_) {
            ready_.push_back(std::move(scheduled_.begin()->second));
            scheduled_.erase(scheduled_.begin());
        }
        if (ready_.empty()) return Received{};
        Received r{Received::Kind::Command, std::move(ready_.front())};
        ready_.pop_front();
        return r;
    }
    // The order matters: `start_` and `limit_` are initialised from `t_`, so `t_` must be declared
    // first.
    TimePoint t_, start_, limit_;
    std::deque<QzmCommand> ready_;
    std::multimap<TimePoint, QzmCommand> scheduled_;
};

struct LinkCall {
    std::string op;  // "video", "video_udp", "shm_frame", "audio", "heartbeat", "end", "active", "stop"
    Nanos at{};      // virtual time since the start
    std::uint64_t ts = 0;
    std::vector<float> samples;
    std::size_t bytes = 0;
    std::uint8_t first_byte = 0;
};

class RecordingLink : public QzmLink {
public:
    // With a null `io`, each call is recorded at time zero; `send_cost` must then stay zero,
    // because spending it uses the pointer.
    explicit RecordingLink(VirtualIo* io) : io_(io) {}
    std::vector<LinkCall> calls;
    std::uint32_t udp = 0, shm = 0;
    Nanos send_cost{};  // virtual time one send_audio takes, once
    std::vector<ruze::qzm::QzmReceiverText> texts;

    std::vector<LinkCall> of(const std::string& op) const {
        std::vector<LinkCall> out;
        for (const auto& c : calls)
            if (c.op == op) out.push_back(c);
        return out;
    }

    void send_video_frame(std::uint64_t ts, std::span<const std::uint8_t> f) override { frame("video", ts, f); }
    void send_video_frame_udp(std::uint64_t ts, std::span<const std::uint8_t> f) override { frame("video_udp", ts, f); }
    void send_encoded_frame(std::uint64_t ts, std::span<const std::uint8_t> f, std::uint8_t) override {
        frame("encoded", ts, f);
    }
    void write_shm_frame(std::uint64_t ts, std::span<const std::uint8_t> f) override { frame("shm_frame", ts, f); }
    void send_audio(std::uint64_t ts, std::span<const float> a) override {
        calls.push_back({"audio", elapsed(), ts, std::vector<float>(a.begin(), a.end()), a.size() * 4, 0});
        // The cost is spent after the call is recorded: a send at 100 ms costing 50 ms is logged
        // at 100 ms and leaves the clock at 150 ms.
        if (send_cost.count()) {
            io_->advance(send_cost);
            send_cost = {};
        }
    }
    void mark_shm_active() override { mark("active"); }
    void shm_heartbeat() override { mark("heartbeat"); }
    void end_qzm_stream() override { mark("end"); }
    void stop_control_loop() override { mark("stop"); }
    std::uint32_t udp_receiver_count() const override { return udp; }
    std::uint32_t shm_receiver_count() const override { return shm; }
    std::uint32_t udp_latency_us() const override { return 0; }
    std::uint32_t shm_latency_us() const override { return 0; }
    bool shm_available() const override { return true; }
    std::vector<ruze::qzm::QzmReceiverInfo> receivers() const override {
        return {};
    }
    std::vector<ruze::qzm::QzmReceiverText> take_receiver_texts() override {
        // The exchange empties `texts`, so each text is handed out once.
        return std::exchange(texts, {});
    }

private:
    Nanos elapsed() const { return io_ ? io_->elapsed() : Nanos{}; }
    void mark(const char* op) {
        LinkCall c;
        c.op = op;
        c.at = elapsed();
        calls.push_back(std::move(c));
    }
    void frame(const char* op, std::uint64_t ts, std::span<const std::uint8_t> f) {
        // Only the size and first byte of a picture are kept; an empty one records 0 instead of
        // reading `f[0]`.
        calls.push_back({op, elapsed(), ts, {}, f.size(), f.empty() ? std::uint8_t(0) : f[0]});
    }
    // Not owned: it must outlive the link's last recorded call.
    VirtualIo* io_;
};

// Recorded UI events.
struct Events {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> list;
    void operator()(std::string_view name, std::string payload) {
        std::lock_guard lock(mu);
        list.emplace_back(std::string(name), std::move(payload));
    }
    // Returns copies in order of arrival, so the result stays valid while more events come in.
    std::vector<std::string> payloads(const std::string& name) {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (auto& [n, p] : list)
            if (n == name) out.push_back(p);
        return out;
    }
};

}  // namespace qzs_test
