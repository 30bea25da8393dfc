/*
 * Turns frames, audio samples and control messages into the link's datagrams. Control packets are
 * small vectors of their own, while video, parity and audio packets go into a QzmPacketList, one
 * byte buffer with an offset and size per packet. A frame is compressed if asked and if that makes
 * it smaller, then cut into payloads of kQzmPayloadSize. Parity is computed from the finished data
 * packets, so it has to come after them. Callers that reuse a list keep its buffers, and reserving
 * the full room first keeps packets in place while others are added.
 */
#include "qzm/qzm_packets.h"

#include <lz4.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ruze::qzm {

// Packets are recorded as offsets, so they stay valid when the buffer moves; a pointer returned
// earlier does not survive an add that grows it.
uint8_t* QzmPacketList::add(size_t size) {
  const size_t offset = used_;
  if (offset + size > capacity_) grow(std::max(offset + size, capacity_ * 2));
  used_ = offset + size;
  spans_.emplace_back(offset, size);
  return bytes_.get() + offset;
}

void QzmPacketList::reserve(size_t packets, size_t bytes) {
  spans_.reserve(packets);
  // At least doubled, so that a list kept for frames of varying sizes grows a few times at most.
  if (bytes > capacity_) grow(std::max(bytes, capacity_ * 2));
}

void QzmPacketList::grow(size_t bytes) {
  // Left uninitialised, since zeroing megabytes that are about to be overwritten would be wasted
  // work. The old buffer is released only after its used bytes are copied.
  auto grown = std::make_unique_for_overwrite<uint8_t[]>(bytes);
  if (used_) std::memcpy(grown.get(), bytes_.get(), used_);
  bytes_ = std::move(grown);
  capacity_ = bytes;
}

void QzmPacketList::prepare(size_t packets, size_t bytes) {
  reserve(packets, bytes);
  // The whole capacity is touched, not just the bytes asked for, because reserve may have made or
  // kept more room than that.
  qzm_touch_pages(bytes_.get(), capacity_);
  qzm_touch_pages(reinterpret_cast<uint8_t*>(spans_.data()), spans_.capacity() * sizeof(spans_[0]));
}

void qzm_touch_pages(uint8_t* p, size_t n) {
  if (n == 0) return;
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start, so the address is rounded down: with 4096-byte pages,
  // 0x5010 becomes 0x5000.
  const uintptr_t first = uintptr_t(p) & ~(page - 1);
  const uintptr_t end = uintptr_t(p) + n;
  if (madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0) return;
  // Kernels before 5.14: a write of each page's own first byte.
  for (uintptr_t a = std::max(first, uintptr_t(p)); a < end; a = (a & ~(page - 1)) + page) {
    // volatile keeps the compiler from dropping a store of the value just read. The first write is
    // at p itself, not at its page's start, which may lie outside the range: p = 0x5010 and n =
    // 0x2000 touch 0x5010, 0x6000 and 0x7000.
    volatile uint8_t* b = reinterpret_cast<volatile uint8_t*>(a);
    *b = *b;
  }
}

void QzmPacketList::append(const QzmPacketList& other) {
  for (size_t i = 0; i < other.size(); ++i) {
    auto p = other[i];
    std::memcpy(add(p.size()), p.data(), p.size());
  }
}

uint64_t qzm_wall_clock_ns() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : uint64_t(ns);
}

std::string_view qzm_utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out, and exists because the text is longer than max_bytes.
  // For the bytes 61 C3 A9 and a limit of 2, A9 is a continuation byte, so end drops to 1 and only
  // 61 is kept.
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that
  // would be cut, and drop that character whole.
  while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string qzm_utf8_lossy(std::span<const uint8_t> b) {
  static constexpr const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  // Only a first estimate: one invalid byte becomes three bytes of output, so the string may still
  // grow.
  out.reserve(b.size());
  size_t i = 0;
  while (i < b.size()) {
    uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    size_t need = 0;
    // Range allowed for the second byte; some lead bytes narrow it below, and later bytes use the
    // full 80 to BF.
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // A lower second byte would be an overlong form of a character that fits in two bytes.
      if (c == 0xE0) lo = 0xA0;
      // A higher second byte would encode a surrogate, U+D800 to U+DFFF.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      // Again excludes overlong forms, here of characters that fit in three bytes.
      if (c == 0xF0) lo = 0x90;
      // A higher second byte would go past U+10FFFF, the last code point.
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, C0 and C1 (overlong only) and F5 to FF can start no character.
      out += kReplacement;
      ++i;
      continue;
    }
    // Replace the longest valid-looking prefix of a broken sequence by one U+FFFD.
    size_t j = 1;
    bool ok = true;
    for (; j <= need; ++j) {
      if (i + j >= b.size()) {
        ok = false;
        break;
      }
      uint8_t cc = b[i + j];
      uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (cc < l || cc > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(b.data() + i), need + 1);
      i += need + 1;
    } else {
      out += kReplacement;
      // The byte that broke the sequence is not consumed but decoded afresh: E2 82 41 gives one
      // U+FFFD for the first two bytes, then 'A'. j is at least 1, so the loop always advances.
      i += j;
    }
  }
  return out;
}

void write_qzm_header(uint8_t* out, QzmPacketType type, uint32_t stream_id) {
  std::memcpy(out, kQzmMagic, 4);
  out[4] = uint8_t(type);
  out[5] = 4;
  qzm_put16(out + 6, 0);
  qzm_put32(out + 8, stream_id);
}

std::vector<uint8_t> write_qzm_header(QzmPacketType type, uint32_t stream_id) {
  std::vector<uint8_t> p(kQzmHeaderSize);
  write_qzm_header(p.data(), type, stream_id);
  return p;
}

std::vector<uint8_t> build_announce_packet(uint32_t stream_id, uint16_t ctrl_port, std::string_view name,
                                           uint8_t audio_only) {
  std::vector<uint8_t> p = write_qzm_header(QzmPacketType::Announce, stream_id);
  p.resize(kQzmAnnounceSize, 0);
  qzm_put16(p.data() + 12, ctrl_port);
  // The name occupies bytes 14 to 76 at most, so byte 77 stays zero from the resize and ends even
  // the longest name.
  auto cut = qzm_utf8_prefix(name, 63);
  std::memcpy(p.data() + 14, cut.data(), cut.size());
  p[78] = audio_only;
  return p;
}

std::vector<uint8_t> build_stream_info_packet(uint32_t stream_id, uint32_t width, uint32_t height,
                                              uint32_t fps_num, uint32_t fps_den, uint8_t codec) {
  std::vector<uint8_t> p = write_qzm_header(QzmPacketType::StreamInfo, stream_id);
  p.resize(kQzmStreamInfoSize, 0);
  // Both dimensions travel as 16 bits and have to fit in them.
  qzm_put16(p.data() + 12, uint16_t(width));
  qzm_put16(p.data() + 14, uint16_t(height));
  qzm_put32(p.data() + 16, fps_num);
  qzm_put32(p.data() + 20, fps_den);
  p[24] = 1;
  p[25] = 1;
  qzm_put16(p.data() + 26, 48000);
  p[28] = 2;
  p[29] = codec;
  return p;
}

std::vector<uint8_t> build_challenge_packet(uint32_t stream_id, uint64_t token) {
  std::vector<uint8_t> p = write_qzm_header(QzmPacketType::Challenge, stream_id);
  p.resize(kQzmChallengeSize, 0);
  qzm_put64(p.data() + 12, token);
  return p;
}

std::vector<uint8_t> build_stream_end_packet(uint32_t stream_id) {
  return write_qzm_header(QzmPacketType::StreamEnd, stream_id);
}

std::optional<QzmPacketList> packetize_video_frame(uint32_t stream_id, uint32_t frame_seq, uint64_t timestamp_ns,
                                                   std::span<const uint8_t> frame, bool compress, uint8_t flags) {
  QzmPacketList out;
  if (!packetize_video_frame_into(out, stream_id, frame_seq, timestamp_ns, frame, compress, flags)) return std::nullopt;
  return out;
}

namespace {
// Rounds up, so a short last group gets parity too: 10 packets with fec_n 4 make 3 groups, the
// last of 2 packets. A fec_n of 0 or 1 means no parity.
size_t parity_groups(size_t data_count, uint8_t fec_n) {
  return fec_n <= 1 ? 0 : (data_count + fec_n - 1) / fec_n;
}
}  // namespace

// For 3000 bytes and fec_n 2 there are 3 data packets and 2 parity packets: 5 packets of 3 x 48 +
// 3000 + 2 x 1432 = 6008 bytes in all.
QzmFrameRoom qzm_video_frame_room(size_t payload_bytes, uint8_t fec_n) {
  const size_t count = (payload_bytes + kQzmPayloadSize - 1) / kQzmPayloadSize;
  const size_t groups = parity_groups(count, fec_n);
  return {count + groups, count * kQzmVideoHeaderSize + payload_bytes + groups * kQzmParityPacketSize};
}

bool packetize_video_frame_into(QzmPacketList& out, uint32_t stream_id, uint32_t frame_seq, uint64_t timestamp_ns,
                                std::span<const uint8_t> frame, bool compress, uint8_t flags, uint8_t fec_n,
                                std::vector<uint8_t>* lz4_block) {
  out.clear();
  std::span<const uint8_t> to_send = frame;
  // This field has two uses: the flags for a raw frame, the compressed size for an LZ4 one. The
  // byte at offset 36 tells which.
  uint32_t aux = flags;
  uint8_t lz4 = 0;
  // Kept per thread: a fresh multi-megabyte buffer per frame costs more in
  // page faults than the compression itself.
  thread_local std::vector<uint8_t> own_block;
  std::vector<uint8_t>& block = lz4_block ? *lz4_block : own_block;
  if (compress && !frame.empty() && frame.size() <= size_t(LZ4_MAX_INPUT_SIZE)) {
    size_t bound = size_t(LZ4_compressBound(int(frame.size())));
    // The block only grows, so frames of varying sizes do not keep reallocating it.
    if (block.size() < bound) block.resize(bound);
    int n = LZ4_compress_default(reinterpret_cast<const char*>(frame.data()), reinterpret_cast<char*>(block.data()),
                                 int(frame.size()), int(block.size()));
    // A failed compression, or one that saves nothing, leaves the raw frame to be sent.
    if (n > 0 && size_t(n) < frame.size()) {
      to_send = std::span<const uint8_t>(block.data(), size_t(n));
      aux = uint32_t(n);
      lz4 = 1;
    }
  }
  // The limit applies to what is sent, so a frame too large raw may still pass once compressed. An
  // empty frame gives no packets and still returns true.
  size_t count = (to_send.size() + kQzmPayloadSize - 1) / kQzmPayloadSize;
  // The packet index and count are 16 bits, and frame_len is 32 bits.
  if (count > kQzmMaxPacketsPerFrame || frame.size() > UINT32_MAX) return false;

  // Read once, so every packet of the frame carries the same send time.
  uint64_t send_time = qzm_wall_clock_ns();
  const QzmFrameRoom room = qzm_video_frame_room(to_send.size(), fec_n);
  out.reserve(room.packets, room.bytes);
  for (size_t i = 0; i < count; ++i) {
    size_t begin = i * kQzmPayloadSize;
    // Only the last packet can be shorter: 3000 bytes are cut into 1400, 1400 and 200.
    size_t n = std::min(kQzmPayloadSize, to_send.size() - begin);
    uint8_t* p = out.add(kQzmVideoHeaderSize + n);
    write_qzm_header(p, QzmPacketType::VideoData, stream_id);
    qzm_put64(p + 12, timestamp_ns);
    qzm_put32(p + 20, frame_seq);
    // The uncompressed length, even when the payload is LZ4.
    qzm_put32(p + 24, uint32_t(frame.size()));
    qzm_put32(p + 28, aux);
    qzm_put16(p + 32, uint16_t(i));
    qzm_put16(p + 34, uint16_t(count));
    p[36] = lz4;
    // Written explicitly, because the bytes add returns are undefined.
    p[37] = p[38] = p[39] = 0;
    qzm_put64(p + 40, send_time);
    std::memcpy(p + kQzmVideoHeaderSize, to_send.data() + begin, n);
  }
  return true;
}

namespace {
// Word-wise XOR; the packet buffers may alias as far as the compiler knows,
// which keeps a byte loop from being vectorised.
void xor_into(uint8_t* __restrict dst, const uint8_t* __restrict src, size_t n) {
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t a, b;
    // memcpy allows unaligned addresses, and XOR gives the same bytes whatever the byte order of
    // the host.
    std::memcpy(&a, dst + k, 8);
    std::memcpy(&b, src + k, 8);
    a ^= b;
    std::memcpy(dst + k, &a, 8);
  }
  // The up to 7 bytes left after the last whole word.
  for (; k < n; ++k) dst[k] ^= src[k];
}
}  // namespace

namespace {
// One parity packet over data packets [first, end) of `data`, written whole into `p` (which may
// be a packet of the same list after them: they do not move while it is written).
void write_parity_packet(uint8_t* p, const QzmPacketList& data, size_t first, size_t end, size_t total,
                         size_t group, uint8_t fec_n, uint32_t stream_id, uint32_t frame_seq, uint64_t timestamp_ns) {
  write_qzm_header(p, QzmPacketType::Parity, stream_id);
  qzm_put64(p + 12, timestamp_ns);
  qzm_put32(p + 20, frame_seq);
  qzm_put16(p + 24, uint16_t(total));
  p[26] = fec_n;
  p[27] = 0;
  qzm_put16(p + 28, uint16_t(group));
  p[30] = p[31] = 0;
  // The XOR of the payloads, each zero-padded to the block: bytes no payload reached yet are
  // copied rather than XORed into zeros, and only the part none reached is zeroed.
  uint8_t* block = p + 32;
  // Bytes of the block below filled hold the XOR of the payloads so far; those above are still
  // undefined. With payloads of 200 then 1400 bytes, the first is copied, then 200 bytes are XORed
  // and the other 1200 copied.
  size_t filled = 0;
  for (size_t i = first; i < end; ++i) {
    auto pkt = data[i];
    // Without a payload there is nothing to add, and for a shorter packet the subtraction below
    // would wrap around.
    if (pkt.size() <= kQzmVideoHeaderSize) continue;
    const uint8_t* src = pkt.data() + kQzmVideoHeaderSize;
    size_t n = std::min(pkt.size() - kQzmVideoHeaderSize, kQzmPayloadSize);
    xor_into(block, src, std::min(n, filled));
    if (n > filled) {
      std::memcpy(block + filled, src + filled, n - filled);
      filled = n;
    }
  }
  std::memset(block + filled, 0, kQzmPayloadSize - filled);
}
}  // namespace

QzmPacketList build_parity_packets(const QzmPacketList& data, uint8_t fec_n, uint32_t stream_id, uint32_t frame_seq,
                                   uint64_t timestamp_ns) {
  QzmPacketList out;
  size_t groups = parity_groups(data.size(), fec_n);
  if (groups == 0) return out;
  out.reserve(groups, groups * kQzmParityPacketSize);
  for (size_t g = 0; g < groups; ++g) {
    // The last group ends at the last data packet, so it may cover fewer than fec_n.
    size_t end = std::min(data.size(), (g + 1) * fec_n);
    write_parity_packet(out.add(kQzmParityPacketSize), data, g * fec_n, end, data.size(), g, fec_n, stream_id,
                        frame_seq, timestamp_ns);
  }
  return out;
}

void append_parity_packets(QzmPacketList& list, size_t data_count, uint8_t fec_n, uint32_t stream_id,
                           uint32_t frame_seq, uint64_t timestamp_ns) {
  size_t groups = parity_groups(data_count, fec_n);
  if (groups == 0) return;
  // Room first, so that the data packets stay where they are while the parity is written after them.
  list.reserve(list.size() + groups, list.bytes() + groups * kQzmParityPacketSize);
  for (size_t g = 0; g < groups; ++g) {
    // Bounded by data_count rather than the list's size, which grows with each parity packet added
    // here.
    size_t end = std::min(data_count, (g + 1) * fec_n);
    write_parity_packet(list.add(kQzmParityPacketSize), list, g * fec_n, end, data_count, g, fec_n, stream_id,
                        frame_seq, timestamp_ns);
  }
}

QzmPacketList packetize_audio(uint32_t stream_id, uint32_t audio_seq, uint64_t timestamp_ns,
                              std::span<const float> samples) {
  QzmPacketList out;
  packetize_audio_into(out, stream_id, audio_seq, timestamp_ns, samples);
  return out;
}

void packetize_audio_into(QzmPacketList& out, uint32_t stream_id, uint32_t audio_seq, uint64_t timestamp_ns,
                          std::span<const float> samples) {
  out.clear();
  // Rounds up: 800 samples make runs of 344, 344 and 112, and no samples make no packets.
  size_t runs = (samples.size() + kQzmAudioMaxSamples - 1) / kQzmAudioMaxSamples;
  out.reserve(runs, runs * kQzmAudioHeaderSize + samples.size() * 4);
  for (size_t k = 0; k < runs; ++k) {
    size_t begin = k * kQzmAudioMaxSamples;
    size_t n = std::min(kQzmAudioMaxSamples, samples.size() - begin);
    uint8_t* p = out.add(kQzmAudioHeaderSize + 4 * n);
    write_qzm_header(p, QzmPacketType::Audio, stream_id);
    // Packets of one call share audio_seq and differ by timestamp: the third of a call is stamped
    // 2 x 3,583,333 = 7,166,666 ns after the first.
    qzm_put64(p + 12, timestamp_ns + k * kQzmAudioStepNs);
    qzm_put32(p + 20, audio_seq);
    // Counts pairs of samples, so a full run of 344 is sent as 172.
    qzm_put16(p + 24, uint16_t(n / 2));
    p[26] = 2;
    p[27] = 0;
    qzm_put64(p + 28, qzm_wall_clock_ns());
    for (size_t s = 0; s < n; ++s) {
      // The float's bit pattern is taken unchanged, then written little-endian on any host.
      uint32_t bits;
      std::memcpy(&bits, &samples[begin + s], 4);
      qzm_put32(p + kQzmAudioHeaderSize + 4 * s, bits);
    }
  }
}

}  // namespace ruze::qzm
