// The answers of get_output_status and get_receivers, built from what the link senders publish.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ruze::qzm_sender {

// What collect_output_status reads from the two link senders.
struct SenderStatus {
    bool shm_available = false;
    std::uint32_t program_receivers = 0;
    std::uint32_t audio_receivers = 0;
    std::uint32_t shm_receivers = 0;
    std::uint64_t shm_latency_us = 0;  // 0: none measured
    std::uint64_t udp_latency_us = 0;
    bool ndi_available = false;  // output::ndi_available: NDI enabled and its source up
};

// One entry of a sender's published receiver list.
struct PublishedReceiver {
    std::optional<std::string> addr;
    std::optional<std::uint64_t> latency_ms;
    bool shm = false;
};

// Microseconds to whole milliseconds, rounded; a measured latency reports at least 1; 0 is none.
std::optional<std::uint64_t> latency_ms_from_us(std::uint64_t us);

// {"shm_available":..,"qzm_video_receivers":..,"qzm_audio_receivers":..,"qzm_shm_receivers":..,
//  "ndi_available":..,"shm_latency_ms":..,"udp_latency_ms":..}
std::string output_status_json(const SenderStatus& s);

// The program sender's entries tagged "video", then the audio sender's tagged "audio".
std::string receiver_rows_json(const std::vector<PublishedReceiver>& program,
                               const std::vector<PublishedReceiver>& audio);

}  // namespace ruze::qzm_sender
