// A link for the audio benchmarks: every call but send_audio does nothing, and one UDP receiver
// "listens", so the audio sender's loop never goes quiet.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qzm_sender/link.h"

namespace ruze::qzm_sender {

class SoundOnlyLink : public QzmLink {
public:
    void send_video_frame(std::uint64_t, std::span<const std::uint8_t>) override {}
    void send_video_frame_udp(std::uint64_t, std::span<const std::uint8_t>) override {}
    void send_encoded_frame(std::uint64_t, std::span<const std::uint8_t>, std::uint8_t) override {}
    void write_shm_frame(std::uint64_t, std::span<const std::uint8_t>) override {}
    void mark_shm_active() override {}
    void shm_heartbeat() override {}
    void end_qzm_stream() override {}
    void stop_control_loop() override {}
    std::uint32_t udp_receiver_count() const override { return 1; }
    std::uint32_t shm_receiver_count() const override { return 0; }
    std::uint32_t udp_latency_us() const override { return 0; }
    std::uint32_t shm_latency_us() const override { return 0; }
    bool shm_available() const override { return false; }
    std::vector<qzm::QzmReceiverInfo> receivers() const override {
        return {};
    }
    std::vector<qzm::QzmReceiverText> take_receiver_texts() override {
        return {};
    }
};

}  // namespace ruze::qzm_sender
