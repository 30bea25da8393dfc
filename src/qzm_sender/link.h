// What the sender tasks and the status commands use of one link sender, behind an interface so
// that the tasks' timing can be checked against a recording link on an injected clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qzm/qzm_sender.h"

namespace ruze::qzm_sender {

class QzmLink {
public:
    virtual ~QzmLink() = default;
    virtual void send_video_frame(std::uint64_t ts_ns, std::span<const std::uint8_t> frame) = 0;
    virtual void send_video_frame_udp(std::uint64_t ts_ns, std::span<const std::uint8_t> frame) = 0;
    virtual void send_encoded_frame(std::uint64_t ts_ns, std::span<const std::uint8_t> au, std::uint8_t flags) = 0;
    virtual void write_shm_frame(std::uint64_t ts_ns, std::span<const std::uint8_t> frame) = 0;
    virtual void send_audio(std::uint64_t ts_ns, std::span<const float> samples) = 0;
    virtual void mark_shm_active() = 0;
    virtual void shm_heartbeat() = 0;
    virtual void end_qzm_stream() = 0;
    // Before a replacement of the same name is made: the control thread stopped and joined and
    // the ring closed, so that the new sender gets the ring and its readers can reattach.
    virtual void stop_control_loop() = 0;

    virtual std::uint32_t udp_receiver_count() const = 0;
    virtual std::uint32_t shm_receiver_count() const = 0;
    virtual std::uint32_t udp_latency_us() const = 0;
    virtual std::uint32_t shm_latency_us() const = 0;
    virtual bool shm_available() const = 0;
    virtual std::vector<qzm::QzmReceiverInfo> receivers() const = 0;
    virtual std::vector<qzm::QzmReceiverText> take_receiver_texts() = 0;

    // Until when the datagrams of the pictures handed over so far are still leaving.
    virtual std::chrono::steady_clock::time_point video_busy_until() const { return {}; }
    // How long one raw picture of this many bytes takes to leave (0: no time at all).
    virtual std::uint64_t video_frame_span_ns(std::size_t frame_bytes) const {
        (void)frame_bytes;
        return 0;
    }

    // Anyone listening: a validated UDP receiver or an attached ring reader.
    bool has_listeners() const { return udp_receiver_count() > 0 || shm_receiver_count() > 0; }
};

using LinkPtr = std::shared_ptr<QzmLink>;

// A link that hands every call to another: the base of a link that notes some of them (the
// steady-playback tests and the benchmarks count what the live threads do through one).
class ForwardingLink : public QzmLink {
public:
    explicit ForwardingLink(LinkPtr inner) : in_(std::move(inner)) {}
    void send_video_frame(std::uint64_t ts, std::span<const std::uint8_t> f) override { in_->send_video_frame(ts, f); }
    void send_video_frame_udp(std::uint64_t ts, std::span<const std::uint8_t> f) override {
        in_->send_video_frame_udp(ts, f);
    }
    void send_encoded_frame(std::uint64_t ts, std::span<const std::uint8_t> au, std::uint8_t flags) override {
        in_->send_encoded_frame(ts, au, flags);
    }
    void write_shm_frame(std::uint64_t ts, std::span<const std::uint8_t> f) override { in_->write_shm_frame(ts, f); }
    void send_audio(std::uint64_t ts, std::span<const float> a) override { in_->send_audio(ts, a); }
    void mark_shm_active() override { in_->mark_shm_active(); }
    void shm_heartbeat() override { in_->shm_heartbeat(); }
    void end_qzm_stream() override { in_->end_qzm_stream(); }
    void stop_control_loop() override { in_->stop_control_loop(); }
    std::uint32_t udp_receiver_count() const override { return in_->udp_receiver_count(); }
    std::uint32_t shm_receiver_count() const override { return in_->shm_receiver_count(); }
    std::uint32_t udp_latency_us() const override { return in_->udp_latency_us(); }
    std::uint32_t shm_latency_us() const override { return in_->shm_latency_us(); }
    bool shm_available() const override { return in_->shm_available(); }
    std::vector<qzm::QzmReceiverInfo> receivers() const override {
        return in_->receivers();
    }
    std::vector<qzm::QzmReceiverText> take_receiver_texts() override {
        return in_->take_receiver_texts();
    }
    std::chrono::steady_clock::time_point video_busy_until() const override { return in_->video_busy_until(); }
    std::uint64_t video_frame_span_ns(std::size_t bytes) const override { return in_->video_frame_span_ns(bytes); }

protected:
    LinkPtr in_;
};

// A link over a real QzmSender.
LinkPtr wrap_sender(qzm::QzmSender sender);

// QzmSender::new through the interface; the error is the library's text.
std::variant<LinkPtr, std::string> create_link(const qzm::QzmSenderConfig& config);

}  // namespace ruze::qzm_sender
