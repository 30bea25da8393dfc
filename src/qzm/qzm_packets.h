#pragma once
// Datagram formats of the QZM link and the routines that build them.
// Every multi-byte field is little-endian; offsets are part of the wire format.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ruze::qzm {

enum class QzmPacketType : uint8_t {
  Announce = 0x01,
  Hello = 0x02,
  StreamInfo = 0x03,
  Challenge = 0x04,
  VideoData = 0x10,
  Audio = 0x11,
  Parity = 0x12,
  HelloAudio = 0x20,
  ReceiverText = 0x31,
  LatencyEcho = 0x32,
  StreamEnd = 0xFF,
};

inline constexpr uint8_t kQzmMagic[4] = {0x51, 0x5A, 0x4D, 0x01};
inline constexpr size_t kQzmHeaderSize = 12;
inline constexpr size_t kQzmVideoHeaderSize = 48;
inline constexpr size_t kQzmAudioHeaderSize = 36;
inline constexpr size_t kQzmPayloadSize = 1400;
inline constexpr size_t kQzmParityPacketSize = 32 + kQzmPayloadSize;
inline constexpr size_t kQzmAnnounceSize = 79;
inline constexpr size_t kQzmStreamInfoSize = 32;
inline constexpr size_t kQzmChallengeSize = 20;
inline constexpr size_t kQzmAudioMaxSamples = 344;
inline constexpr uint64_t kQzmAudioStepNs = 3'583'333;
inline constexpr size_t kQzmMaxPacketsPerFrame = 65535;
inline constexpr uint16_t kQzmAnnouncePort = 9878;
inline constexpr const char* kQzmAnnounceGroup = "239.255.77.43";
inline constexpr uint16_t kQzmHelloFlagShm = 0x0001;

// Datagrams kept in one buffer, so that a 1080p frame (thousands of packets)
// costs two allocations rather than one per packet. The buffer is never cleared
// or zero-filled: each packet is written whole by whoever adds it.
class QzmPacketList {
 public:
  QzmPacketList() = default;
  QzmPacketList(QzmPacketList&&) noexcept = default;
  QzmPacketList& operator=(QzmPacketList&&) noexcept = default;

  // Appends a packet of `size` bytes and returns where to write it; its bytes
  // are undefined until written.
  uint8_t* add(size_t size);
  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  // Bytes held by the packets so far.
  size_t bytes() const { return used_; }
  std::span<const uint8_t> operator[](size_t i) const {
    return {bytes_.get() + spans_[i].first, spans_[i].second};
  }
  void append(const QzmPacketList& other);
  // Room for this many packets and bytes in all, so that adding up to them
  // moves nothing (packets already added stay where they are).
  void reserve(size_t packets, size_t bytes);
  // reserve, and every page of the room made now: a list kept for a sending
  // thread then never faults on it.
  void prepare(size_t packets, size_t bytes);
  // Empties the list and keeps its buffers, so a list reused frame after frame allocates
  // nothing once it has held the largest frame.
  void clear() {
    used_ = 0;
    spans_.clear();
  }

 private:
  void grow(size_t bytes);  // a larger buffer holding the packets so far
  std::unique_ptr<uint8_t[]> bytes_;
  size_t used_ = 0;
  size_t capacity_ = 0;
  std::vector<std::pair<size_t, size_t>> spans_;
};

// Makes every page of [p, p + n) present and writable now, its bytes unchanged.
void qzm_touch_pages(uint8_t* p, size_t n);

// Little-endian field writers and readers.
inline void qzm_put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void qzm_put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void qzm_put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t qzm_get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t qzm_get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t qzm_get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Nanoseconds since 1970-01-01 UTC, or 0 while the clock reads earlier.
uint64_t qzm_wall_clock_ns();

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a
// UTF-8 character boundary (a multi-byte character is never split).
std::string_view qzm_utf8_prefix(std::string_view text, size_t max_bytes);

// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::string qzm_utf8_lossy(std::span<const uint8_t> bytes);

// The 12-byte common header into `out`: magic, type, 4, flags 0, stream id.
void write_qzm_header(uint8_t* out, QzmPacketType type, uint32_t stream_id);
// The same header as a new packet buffer.
std::vector<uint8_t> write_qzm_header(QzmPacketType type, uint32_t stream_id);

std::vector<uint8_t> build_announce_packet(uint32_t stream_id, uint16_t ctrl_port, std::string_view name,
                                           uint8_t audio_only);
std::vector<uint8_t> build_stream_info_packet(uint32_t stream_id, uint32_t width, uint32_t height,
                                              uint32_t fps_num, uint32_t fps_den, uint8_t codec);
std::vector<uint8_t> build_challenge_packet(uint32_t stream_id, uint64_t token);
std::vector<uint8_t> build_stream_end_packet(uint32_t stream_id);

// The datagrams of a frame whose payload (compressed or not) is `payload_bytes`: its VideoData
// packets and the parity packets of groups of `fec_n`, and their bytes together.
struct QzmFrameRoom {
  size_t packets, bytes;
};
QzmFrameRoom qzm_video_frame_room(size_t payload_bytes, uint8_t fec_n);

// VideoData packets of one frame in packet_index order. Returns nothing when
// the frame needs more than 65,535 packets, which the 16-bit index cannot describe.
std::optional<QzmPacketList> packetize_video_frame(uint32_t stream_id, uint32_t frame_seq, uint64_t timestamp_ns,
                                                   std::span<const uint8_t> frame, bool compress, uint8_t flags);

// The same packets into `out`, which is emptied first and keeps its buffers; reserves room for
// the parity packets of groups of `fec_n` too. A compressed frame is built in `lz4_block` (kept
// by the caller; none: one kept per thread). False (and `out` empty) where the above gives nothing.
bool packetize_video_frame_into(QzmPacketList& out, uint32_t stream_id, uint32_t frame_seq, uint64_t timestamp_ns,
                                std::span<const uint8_t> frame, bool compress, uint8_t flags, uint8_t fec_n = 0,
                                std::vector<uint8_t>* lz4_block = nullptr);

// Appends to `list` the parity packets over its first `data_count` packets (as build_parity_packets).
void append_parity_packets(QzmPacketList& list, size_t data_count, uint8_t fec_n, uint32_t stream_id,
                           uint32_t frame_seq, uint64_t timestamp_ns);

// XOR parity packets over groups of `fec_n` data packets, in group order.
QzmPacketList build_parity_packets(const QzmPacketList& data_packets, uint8_t fec_n, uint32_t stream_id,
                                   uint32_t frame_seq, uint64_t timestamp_ns);

// Audio packets of one send_audio call: runs of at most 344 samples.
QzmPacketList packetize_audio(uint32_t stream_id, uint32_t audio_seq, uint64_t timestamp_ns,
                              std::span<const float> samples);
// The same packets into `out`, which is emptied first and keeps its buffers.
void packetize_audio_into(QzmPacketList& out, uint32_t stream_id, uint32_t audio_seq, uint64_t timestamp_ns,
                          std::span<const float> samples);

}  // namespace ruze::qzm
