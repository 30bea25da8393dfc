// Datagram layouts, checked byte by byte and through the independent parser.
#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>

#include "qzm/qzm_packets.h"
#include "qzm_pattern.h"
#include "qzm_peer.h"

using namespace ruze;

namespace {
// Copies a packet out of its list, so that a test can blank the clock fields without touching the
// list.
std::vector<uint8_t> bytes_of(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(QzmPackets, HeaderAndFixedPackets) {
  auto h = qzm::write_qzm_header(qzm::QzmPacketType::StreamEnd, 0xA1B2C3D4);
  EXPECT_EQ(h, (std::vector<uint8_t>{0x51, 0x5A, 0x4D, 0x01, 0xFF, 4, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1}));

  auto si = qzm::build_stream_info_packet(7, 1920, 70000, 30, 1, 2);
  ASSERT_EQ(si.size(), 32u);
  auto p = qzmpeer::parse(si.data(), si.size());
  auto* info = std::get_if<qzmpeer::StreamInfo>(&p);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 1920);
  // The field has 16 bits, so 70000 is sent as 70000 - 65536 = 4464.
  EXPECT_EQ(info->height, uint16_t(70000));
  EXPECT_EQ(info->fps_num, 30u);
  EXPECT_EQ(info->sample_rate, 48000);
  EXPECT_EQ(info->channels, 2);
  EXPECT_EQ(info->codec, 2);

  auto ch = qzm::build_challenge_packet(7, 0x0102030405060708ULL);
  ASSERT_EQ(ch.size(), 20u);
  // The token is little-endian: its lowest byte comes first, at offset 12, and its highest last,
  // at offset 19.
  EXPECT_EQ(ch[12], 0x08);
  EXPECT_EQ(ch[19], 0x01);
}

// The name field has 64 bytes from offset 14 and must end in a zero, which leaves 63 for text. A
// character that would cross that limit is dropped whole: 61 + 4 bytes is cut to 61, while 60 + 3
// fits exactly.
TEST(QzmPackets, AnnounceNameIsCutOnCharacterBoundary) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"Studio A", "Studio A"},
      {std::string(63, 'x'), std::string(63, 'x')},
      {std::string(70, 'y'), std::string(63, 'y')},
      // 62 ASCII bytes, then a 2-byte character that would straddle byte 63.
      {std::string(62, 'a') + "\xC3\xA9" + "b", std::string(62, 'a')},
      // 61 ASCII bytes and a 4-byte emoji crossing the limit.
      {std::string(61, 'a') + "\xF0\x9F\x8E\xAC", std::string(61, 'a')},
      {std::string(60, 'a') + "\xE2\x82\xAC", std::string(60, 'a') + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    auto a = qzm::build_announce_packet(0x11, 0xBEEF, c.name, 1);
    ASSERT_EQ(a.size(), 79u);
    auto p = qzmpeer::parse(a.data(), a.size());
    auto* ann = std::get_if<qzmpeer::Announce>(&p);
    ASSERT_TRUE(ann) << c.name;
    EXPECT_EQ(ann->name, c.expected);
    EXPECT_EQ(ann->ctrl_port, 0xBEEF);
    EXPECT_EQ(ann->audio_only, 1);
    // Offset 77 is the last byte of the name field. It must stay zero even when the name fills all
    // 63 bytes before it.
    EXPECT_EQ(a[14 + 63], 0);
  }
}

// A payload holds at most 1400 bytes, so the count is the length divided by 1400, rounded up:
// 14001 bytes give ten full packets and one of a single byte. An empty frame is no failure; it
// gives a list with no packets.
TEST(QzmPackets, VideoPacketCountsAndLayout) {
  struct Case {
    size_t len;
    size_t packets;
    size_t last_payload;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {1400, 1, 1400}, {1401, 2, 1}, {2800, 2, 1400}, {14001, 11, 1}};
  for (const auto& c : cases) {
    auto frame = qzmtest::nv12_noise(1, 1, 0);
    frame.resize(c.len, 0x5A);  // one random byte, then a constant run
    auto list = qzm::packetize_video_frame(0x42, 9, 123456789, frame, false, 3);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), c.packets) << c.len;
    if (c.packets == 0) continue;
    auto last = (*list)[c.packets - 1];
    EXPECT_EQ(last.size(), 48 + c.last_payload);
    std::vector<uint8_t> joined;
    // Joining the payloads in list order must give back the frame, and each index must equal the
    // place in the list. The parser itself also rejects a short packet that is not the last.
    for (size_t i = 0; i < list->size(); ++i) {
      auto pkt = bytes_of((*list)[i]);
      auto p = qzmpeer::parse(pkt.data(), pkt.size());
      auto* v = std::get_if<qzmpeer::Video>(&p);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->index, i);
      EXPECT_EQ(v->count, c.packets);
      EXPECT_EQ(v->frame_seq, 9u);
      EXPECT_EQ(v->timestamp_ns, 123456789u);
      EXPECT_EQ(v->frame_len, c.len);
      EXPECT_EQ(v->aux, 3u);
      EXPECT_EQ(v->lz4, 0);
      EXPECT_GT(v->send_time_ns, 0u);
      joined.insert(joined.end(), v->payload.begin(), v->payload.end());
    }
    EXPECT_EQ(joined, frame);
  }
}

// Byte 36 tells whether the frame is compressed, and that decides what the four bytes at offset 28
// mean: the length of the LZ4 block if it is, the caller's flags if not.
TEST(QzmPackets, Lz4UsedOnlyWhenShorter) {
  auto pattern = qzmtest::nv12_pattern(320, 240, 5);
  auto list = qzm::packetize_video_frame(1, 2, 3, pattern, true, 7);
  ASSERT_TRUE(list && !list->empty());
  auto first = bytes_of((*list)[0]);
  EXPECT_EQ(first[36], 1);
  uint32_t block_len = qzm::qzm_get32(first.data() + 28);
  EXPECT_LT(block_len, pattern.size());
  // The frame is compressed as one block and then cut into packets, so the payloads must be joined
  // before decoding; a single one can't be decoded by itself.
  std::vector<uint8_t> block;
  for (size_t i = 0; i < list->size(); ++i) {
    auto p = (*list)[i];
    block.insert(block.end(), p.begin() + 48, p.end());
  }
  ASSERT_EQ(block.size(), block_len);
  std::vector<uint8_t> out(pattern.size());
  ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<char*>(block.data()), reinterpret_cast<char*>(out.data()),
                                int(block.size()), int(out.size())),
            int(pattern.size()));
  EXPECT_EQ(out, pattern);

  // Noise does not shrink: sent as it is, with the flags byte in aux.
  auto noise = qzmtest::nv12_noise(64, 48, 1);
  auto raw = qzm::packetize_video_frame(1, 2, 3, noise, true, 7);
  ASSERT_TRUE(raw);
  auto p0 = bytes_of((*raw)[0]);
  EXPECT_EQ(p0[36], 0);
  EXPECT_EQ(qzm::qzm_get32(p0.data() + 28), 7u);
  // Rounds up: 64 x 48 noise has 4608 bytes, and (4608 + 1399) / 1400 gives 4 packets.
  EXPECT_EQ(raw->size(), (noise.size() + 1399) / 1400);
}

TEST(QzmPackets, FrameNeedingMoreThan65535PacketsIsRefused) {
  // The packet count travels in 16 bits. One byte more than 65535 full payloads would need 65536
  // packets, which would wrap to 0.
  std::vector<uint8_t> fits(65535 * 1400), too_big(65535 * 1400 + 1);
  auto ok = qzm::packetize_video_frame(1, 1, 1, fits, false, 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 65535u);
  EXPECT_FALSE(qzm::packetize_video_frame(1, 1, 1, too_big, false, 0));
}

TEST(QzmPackets, ParityGroups) {
  auto frame = qzmtest::nv12_noise(100, 40, 3);  // 6000 bytes: 5 packets, the last 400 bytes
  auto data = qzm::packetize_video_frame(5, 77, 999, frame, false, 0);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), 5u);
  // A group of 0 or 1 packets yields no parity, and neither does an empty data list.
  EXPECT_TRUE(qzm::build_parity_packets(*data, 0, 5, 77, 999).empty());
  EXPECT_TRUE(qzm::build_parity_packets(*data, 1, 5, 77, 999).empty());
  EXPECT_TRUE(qzm::build_parity_packets(qzm::QzmPacketList{}, 4, 5, 77, 999).empty());

  auto par = qzm::build_parity_packets(*data, 2, 5, 77, 999);
  // Five packets in groups of two make three groups: 0 and 1, 2 and 3, and packet 4 alone.
  ASSERT_EQ(par.size(), 3u);
  for (size_t g = 0; g < 3; ++g) {
    auto pkt = bytes_of(par[g]);
    auto p = qzmpeer::parse(pkt.data(), pkt.size());
    auto* pp = std::get_if<qzmpeer::Parity>(&p);
    ASSERT_TRUE(pp);
    EXPECT_EQ(pp->group, g);
    EXPECT_EQ(pp->data_count, 5);
    EXPECT_EQ(pp->fec_n, 2);
    EXPECT_EQ(pp->frame_seq, 77u);
    EXPECT_EQ(pp->timestamp_ns, 999u);
    // Each parity block has the full 1400 bytes, and a shorter payload counts as if padded with
    // zeros. Group 2 holds only the 400-byte last packet, so its block is those bytes followed by
    // 1000 zeros.
    std::vector<uint8_t> expect(1400, 0);
    for (size_t i = g * 2; i < std::min<size_t>(5, g * 2 + 2); ++i) {
      auto d = (*data)[i];
      for (size_t k = 48; k < d.size(); ++k) expect[k - 48] ^= d[k];
    }
    EXPECT_EQ(pp->block, expect);
  }
}

// A kept list is never zero-filled: a frame built into one that held a larger frame of other
// bytes (and its parity, appended in place) is byte for byte the frame built afresh.
TEST(QzmPackets, AReusedListHoldsOnlyTheNewFrame) {
  auto big = qzmtest::nv12_noise(200, 60, 9);   // 18000 bytes: 13 packets
  auto small = qzmtest::nv12_noise(100, 40, 3);  // 6000 bytes: 5, the last 400 bytes
  qzm::QzmPacketList kept;
  // The larger frame goes first, so that bytes left over from it would show up in the smaller
  // one's padding or lengths.
  for (const auto& frame : {big, small}) {
    ASSERT_TRUE(qzm::packetize_video_frame_into(kept, 5, 77, 999, frame, false, 0, 3));
    // The data count is taken from the list before parity is appended to it. For the small frame
    // that is 5, and groups of three add two parity packets, so 7 remain at the end.
    qzm::append_parity_packets(kept, kept.size(), 3, 5, 77, 999);
  }
  auto fresh = qzm::packetize_video_frame(5, 77, 999, small, false, 0);
  ASSERT_TRUE(fresh);
  auto parity = qzm::build_parity_packets(*fresh, 3, 5, 77, 999);
  ASSERT_EQ(kept.size(), fresh->size() + parity.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    auto got = bytes_of(kept[i]);
    // Past the data packets the index continues in the parity list: with five data packets,
    // kept[5] is compared with parity[0].
    auto want = bytes_of(i < fresh->size() ? (*fresh)[i] : parity[i - fresh->size()]);
    ASSERT_EQ(got.size(), want.size()) << "packet " << i;
    // A data packet's send time (bytes 40 to 47) is read from the clock at each build.
    if (i < fresh->size()) {
      std::fill(got.begin() + 40, got.begin() + 48, 0);
      std::fill(want.begin() + 40, want.begin() + 48, 0);
    }
    EXPECT_EQ(got, want) << "packet " << i;
  }

  std::vector<float> loud(3200, 1.0f), quiet(700, 0.5f);
  // The same list now takes audio after video, then a shorter run after a longer one. The 700
  // samples make three packets of 344, 344 and 12 samples, and nothing of the earlier contents may
  // remain.
  qzm::packetize_audio_into(kept, 9, 1, 0, loud);
  qzm::packetize_audio_into(kept, 9, 2, 0, quiet);
  auto audio = qzm::packetize_audio(9, 2, 0, quiet);
  ASSERT_EQ(kept.size(), audio.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    auto got = bytes_of(kept[i]), want = bytes_of(audio[i]);
    ASSERT_EQ(got.size(), want.size());
    std::fill(got.begin() + 28, got.begin() + 36, 0);  // the send time
    std::fill(want.begin() + 28, want.begin() + 36, 0);
    EXPECT_EQ(got, want) << "audio packet " << i;
  }
}

TEST(QzmPackets, AudioRuns) {
  std::vector<float> samples(3200);
  // Steps of a quarter are exact in a float at this size, so the samples can be compared for
  // equality.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i) * 0.25f - 3.0f;
  auto list = qzm::packetize_audio(9, 41, 1'000'000, samples);
  // A packet holds up to 344 samples, which is 172 stereo frames. Nine full ones take 3096 of the
  // 3200, and the tenth carries the last 104, or 52 frames.
  ASSERT_EQ(list.size(), 10u);
  std::vector<float> joined;
  for (size_t k = 0; k < list.size(); ++k) {
    auto pkt = bytes_of(list[k]);
    auto p = qzmpeer::parse(pkt.data(), pkt.size());
    auto* a = std::get_if<qzmpeer::Audio>(&p);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->audio_seq, 41u);
    // 172 frames at 48 kHz last 3,583,333 ns, rounded down. The last packet, k = 9, is therefore
    // stamped 1,000,000 + 32,249,997 = 33,249,997. The sequence number is that of the whole run,
    // so only the timestamps tell its packets apart.
    EXPECT_EQ(a->timestamp_ns, 1'000'000 + k * 3'583'333ULL);
    EXPECT_EQ(a->frames, k < 9 ? 172 : 52);
    joined.insert(joined.end(), a->samples.begin(), a->samples.end());
  }
  EXPECT_EQ(joined, samples);

  auto odd = qzm::packetize_audio(9, 1, 0, std::vector<float>(7, 1.0f));
  ASSERT_EQ(odd.size(), 1u);
  // All seven samples are sent, 28 bytes after the 36 of header, but the frame field counts whole
  // stereo pairs: 7 / 2 = 3.
  EXPECT_EQ(odd[0].size(), 36u + 28u);
  EXPECT_EQ(qzm::qzm_get16(odd[0].data() + 24), 3);
  EXPECT_TRUE(qzm::packetize_audio(9, 1, 0, {}).empty());
}

// A sequence that begins correctly and breaks off becomes one replacement character. Where the
// second byte is already not allowed after the first, as in a surrogate or an overlong form, each
// byte is replaced separately: three for ED A0 80, two for C0 AF.
TEST(QzmPackets, LossyUtf8Decoding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},               // truncated 3-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // overlong
      {"\xF0\x9F\x8E\xAC!", "\xF0\x9F\x8E\xAC!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qzm::qzm_utf8_lossy({reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()}), c.out);
  }
}
