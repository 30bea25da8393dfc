#pragma once
// The link sender: one per output stream. It sends video, audio, parity and
// stream-end datagrams to the receivers its control thread has validated,
// and writes raw streams into the shared-memory ring for local readers.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qzm/qzm_packets.h"

namespace ruze::qzm {

struct QzmSenderConfig {
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps_num = 30;
  uint32_t fps_den = 1;
  uint8_t compress = 0;
  uint8_t audio_only = 0;
  uint8_t codec = 0;  // 0 raw NV12, 1 H.264, 2 H.265
  uint8_t fec_n = 0;  // data packets per parity group; 0 and 1: none
};

struct QzmError {
  std::string message;
};

enum class QzmTransport : uint8_t { Udp = 0, Shm = 1 };

struct QzmReceiverInfo {
  std::optional<std::string> addr;  // IP without port; absent for shared-memory readers
  bool has_latency = false;
  uint32_t latency_ms = 0;
  QzmTransport transport = QzmTransport::Udp;
  bool operator==(const QzmReceiverInfo&) const = default;
};

// A text a receiver sent, with the receiver's "ip:port".
struct QzmReceiverText {
  std::string from;
  std::string text;
};

// A peer's socket address (IPv4 or IPv6 with port), the key of the receiver maps.
struct QzmPeerAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  static QzmPeerAddr from(const sockaddr* sa, socklen_t len);
  bool operator==(const QzmPeerAddr& o) const;
  std::string ip_text() const;    // without the port
  std::string full_text() const;  // "ip:port" ("[ip]:port" for IPv6)
  bool is_loopback() const;
};

struct QzmReceiverEntry {
  std::chrono::steady_clock::time_point last_seen;
  std::chrono::steady_clock::time_point admitted;  // when the entry was made
  QzmPeerAddr addr;
  uint64_t token = 0;
  uint32_t latency_us = 0;
  bool validated = false;
};

struct QzmSharedState;
struct QzmPaceClock;

class QzmSender {
 public:
  // QzmSender::new: binds both sockets, opens the ring for codec 0 and starts
  // the control thread.
  static std::variant<QzmSender, QzmError> create(QzmSenderConfig config);

  void send_audio(uint64_t timestamp_ns, std::span<const float> samples) const;
  void send_video_frame(uint64_t timestamp_ns, std::span<const uint8_t> frame) const;
  void send_video_frame_udp(uint64_t timestamp_ns, std::span<const uint8_t> frame) const;
  void send_encoded_frame(uint64_t timestamp_ns, std::span<const uint8_t> access_unit, uint8_t flags) const;
  void write_shm_frame(uint64_t timestamp_ns, std::span<const uint8_t> frame) const;
  void mark_shm_active() const;
  void shm_heartbeat() const;
  void end_qzm_stream() const;
  void stop_control_loop() const;
  // Retires the sender before a replacement of the same name is made: the
  // control thread stopped and joined, the ring closed (its readers see it
  // ended and its name is free at once). UDP sends still reach the receivers
  // validated so far.
  void shutdown() const;
  bool running() const;

  uint32_t udp_receiver_count() const;
  uint32_t shm_receiver_count() const;
  uint32_t max_udp_latency_us() const;
  uint32_t max_shm_latency_us() const;
  // Datagrams the data socket refused since creation (each lost for one receiver).
  uint64_t send_error_count() const;
  bool shm_available() const;
  // The end of the spacing the frames sent so far have taken on the video timeline: a frame
  // handed over before it waits for it.
  std::chrono::steady_clock::time_point video_busy_until() const;
  // How long the datagrams of a raw frame of `frame_bytes` (its parity included) take to leave at
  // the link's spacing; 0 while no UDP receiver is validated (the ring alone is not paced).
  uint64_t video_frame_span_ns(size_t frame_bytes) const;
  std::vector<QzmReceiverInfo> receivers() const;
  std::vector<std::string> take_receiver_texts() const;
  // The same queue with each text's sender.
  std::vector<QzmReceiverText> take_receiver_messages() const;
  void send_to_receivers(const QzmPacketList& packets) const;

  uint32_t stream_id() const;
  uint16_t data_port() const;
  uint16_t ctrl_port() const;

 private:
  struct Owner;
  explicit QzmSender(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  // Copies of the handle share the owner; the last one stops and joins the
  // control thread, so a dropped sender does not keep its sockets and ring.
  std::shared_ptr<Owner> owner_;
  QzmSharedState* state() const;
  void send_video(uint64_t timestamp_ns, std::span<const uint8_t> frame, bool compress, uint8_t flags) const;
  // Frames go on the sender's video timeline; everything else is paced per call.
  void send_paced(const QzmPacketList& packets, QzmPaceClock* timeline) const;
};

}  // namespace ruze::qzm
