/*
 * Adapts the link library's sender to the interface the tasks use. Creation turns the library's
 * result into either a shared link or its error text, and from then on each call goes straight
 * through to the wrapped sender, with no state or locking added here.
 */
#include "qzm_sender/link.h"

namespace ruze::qzm_sender {

namespace {

class SenderLink final : public QzmLink {
public:
    explicit SenderLink(qzm::QzmSender s) : s_(std::move(s)) {}
    void send_video_frame(std::uint64_t ts, std::span<const std::uint8_t> f) override { s_.send_video_frame(ts, f); }
    void send_video_frame_udp(std::uint64_t ts, std::span<const std::uint8_t> f) override {
        s_.send_video_frame_udp(ts, f);
    }
    void send_encoded_frame(std::uint64_t ts, std::span<const std::uint8_t> au, std::uint8_t flags) override {
        s_.send_encoded_frame(ts, au, flags);
    }
    void write_shm_frame(std::uint64_t ts, std::span<const std::uint8_t> f) override { s_.write_shm_frame(ts, f); }
    void send_audio(std::uint64_t ts, std::span<const float> a) override { s_.send_audio(ts, a); }
    void mark_shm_active() override { s_.mark_shm_active(); }
    void shm_heartbeat() override { s_.shm_heartbeat(); }
    void end_qzm_stream() override { s_.end_qzm_stream(); }
    // The library's shutdown does this work; the object stays alive afterwards, until the last
    // LinkPtr to it is dropped.
    void stop_control_loop() override { s_.shutdown(); }
    std::uint32_t udp_receiver_count() const override { return s_.udp_receiver_count(); }
    std::uint32_t shm_receiver_count() const override { return s_.shm_receiver_count(); }
    std::uint32_t udp_latency_us() const override { return s_.max_udp_latency_us(); }
    std::uint32_t shm_latency_us() const override { return s_.max_shm_latency_us(); }
    bool shm_available() const override { return s_.shm_available(); }
    std::vector<qzm::QzmReceiverInfo> receivers() const override {
        return s_.receivers();
    }
    std::vector<qzm::QzmReceiverText> take_receiver_texts() override {
        return s_.take_receiver_messages();
    }
    // The base class has defaults for this and the next method (a zero time point and 0 ns), so
    // without these overrides the code would still compile and pacing would see a link that is
    // never busy.
    std::chrono::steady_clock::time_point video_busy_until() const override { return s_.video_busy_until(); }
    std::uint64_t video_frame_span_ns(std::size_t bytes) const override { return s_.video_frame_span_ns(bytes); }

private:
    qzm::QzmSender s_;
};

}  // namespace

LinkPtr wrap_sender(qzm::QzmSender sender) {
    return std::make_shared<SenderLink>(std::move(sender));
}

std::variant<LinkPtr, std::string> create_link(const qzm::QzmSenderConfig& config) {
    auto made = qzm::QzmSender::create(config);
    // The error is tested first because std::get on the other alternative would throw; only the
    // message text is passed on.
    if (auto* e = std::get_if<qzm::QzmError>(&made)) return e->message;
    return wrap_sender(std::move(std::get<qzm::QzmSender>(made)));
}

}  // namespace ruze::qzm_sender
