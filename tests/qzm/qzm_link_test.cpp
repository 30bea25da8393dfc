// The sender and its control loop against independent receivers on real
// loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <thread>

#include "../core/thread_faults.h"
#include "qzm/qzm_control.h"
#include "qzm/qzm_packets.h"
#include "qzm/qzm_sender.h"
#include "qzm_pattern.h"
#include "qzm_peer.h"
#include "qzm_test_util.h"

using namespace ruze;
using namespace std::chrono_literals;
using qzmtest_util::make_sender;
using qzmtest_util::unique_name;
using qzmtest_util::wait_until;

namespace {

qzm::QzmSenderConfig encoded_config() {
  qzm::QzmSenderConfig c;
  c.name = unique_name("link");
  c.width = 320;
  c.height = 240;
  c.codec = 1;  // no ring: these tests are about UDP
  return c;
}

// Peer with a validated entry at the sender.
void validate(qzmpeer::Peer& p, const qzm::QzmSender& s) {
  p.set_target(s.ctrl_port());
  ASSERT_TRUE(p.handshake());
}

}  // namespace

TEST(QzmLink, HandshakeValidatesAndRechallenges) {
  qzm::QzmSender s = make_sender(encoded_config());
  qzmpeer::Peer p;
  p.set_target(s.ctrl_port());

  p.hello();
  auto c1 = p.wait_for<qzmpeer::Challenge>(30s);
  ASSERT_TRUE(c1);
  // A wrong token, or a hello too short to carry one, gets the same token again.
  p.hello(0x02, 0, c1->token ^ 1);
  auto c2 = p.wait_for<qzmpeer::Challenge>(30s);
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->token, c1->token);
  auto short_hello = std::vector<uint8_t>{0x51, 0x5A, 0x4D, 0x01, 0x02, 4, 0, 0, 0, 0, 0, 0};
  auto tok = c1->token;
  for (int i = 0; i < 7; ++i) short_hello.push_back(uint8_t(tok >> (8 * i)));  // 19 bytes: no token
  p.send_raw(short_hello);
  auto c3 = p.wait_for<qzmpeer::Challenge>(30s);
  ASSERT_TRUE(c3);
  EXPECT_EQ(c3->token, c1->token);
  EXPECT_EQ(s.udp_receiver_count(), 0u);

  p.hello(0x02, 0, c1->token);
  uint16_t from = 0;
  auto info = p.wait_for<qzmpeer::StreamInfo>(30s, &from);
  ASSERT_TRUE(info);
  EXPECT_EQ(from, s.ctrl_port());
  EXPECT_EQ(info->width, 320);
  EXPECT_EQ(info->height, 240);
  EXPECT_EQ(info->codec, 1);
  EXPECT_EQ(info->stream_id, s.stream_id());
  ASSERT_TRUE(wait_until([&] { return s.udp_receiver_count() == 1; }, 30s));
  auto list = s.receivers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].addr, std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(list[0].transport, qzm::QzmTransport::Udp);
  EXPECT_FALSE(list[0].has_latency);

  // HelloAudio refreshes without StreamInfo; Hello brings StreamInfo each time.
  p.hello(0x20);
  EXPECT_FALSE(p.recv(400ms));
  p.hello(0x02);
  EXPECT_TRUE(p.wait_for<qzmpeer::StreamInfo>(30s));

  // One hello with the ring flag turns it into a shared-memory reader; back
  // on plain hellos it must answer a new challenge.
  p.hello(0x02, 1);
  ASSERT_TRUE(wait_until([&] { return s.udp_receiver_count() == 0 && s.shm_receiver_count() == 1; }, 30s));
  list = s.receivers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].transport, qzm::QzmTransport::Shm);
  EXPECT_FALSE(list[0].addr);
  p.hello();
  auto c4 = p.wait_for<qzmpeer::Challenge>(30s);
  ASSERT_TRUE(c4);
  EXPECT_NE(c4->token, c1->token);
  ASSERT_TRUE(wait_until([&] { return s.shm_receiver_count() == 0; }, 30s));
}

TEST(QzmLink, ReceiverTextsOnlyFromValidatedPeers) {
  qzm::QzmSender s = make_sender(encoded_config());
  qzmpeer::Peer stranger, pending, good;
  stranger.set_target(s.ctrl_port());
  pending.set_target(s.ctrl_port());
  pending.hello();
  ASSERT_TRUE(pending.wait_for<qzmpeer::Challenge>(30s));
  validate(good, s);

  auto bytes = [](std::string t) { return std::vector<uint8_t>(t.begin(), t.end()); };
  stranger.text(bytes("from a stranger"));
  pending.text(bytes("from a pending peer"));
  good.text(bytes("first"));
  good.text(bytes("bad \xFF byte"));
  // A length byte beyond the datagram: ignored.
  good.send_raw({0x51, 0x5A, 0x4D, 0x01, 0x31, 4, 0, 0, 0, 0, 0, 0, 10, 'a', 'b'});
  good.text(bytes("last"));

  std::vector<std::string> texts;
  wait_until([&] {
    for (auto& t : s.take_receiver_texts()) texts.push_back(t);
    return texts.size() >= 3;
  }, 30s);
  std::this_thread::sleep_for(300ms);
  for (auto& t : s.take_receiver_texts()) texts.push_back(t);
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "bad \xEF\xBF\xBD byte", "last"}));
  EXPECT_TRUE(s.take_receiver_texts().empty());
}

TEST(QzmLink, LatencyEchoSmoothing) {
  qzm::QzmSender s = make_sender(encoded_config());
  qzmpeer::Peer p;
  validate(p, s);
  // Upper bounds allow for the time the echo took to be handled, measured
  // here, so that a busy machine does not fail the test.
  auto since_us = [](uint64_t t0) { return uint32_t((qzmpeer::wall_ns() - t0) / 1000); };
  uint64_t t0 = qzmpeer::wall_ns();
  p.echo(t0 - 2'000'000);
  ASSERT_TRUE(wait_until([&] { return s.max_udp_latency_us() != 0; }, 30s));
  uint32_t d1 = since_us(t0);
  uint32_t l1 = s.max_udp_latency_us();
  EXPECT_GE(l1, 1000u);  // half of the 2 ms round trip
  EXPECT_LE(l1, (2000 + d1) / 2);
  t0 = qzmpeer::wall_ns();
  p.echo(t0 - 4'000'000);
  ASSERT_TRUE(wait_until([&] { return s.max_udp_latency_us() != l1; }, 30s));
  uint32_t d2 = since_us(t0);
  uint32_t l2 = s.max_udp_latency_us();
  EXPECT_GE(l2, (7 * l1 + 2000) / 8);
  EXPECT_LE(l2, (7 * l1 + (4000 + d2) / 2) / 8);
  ASSERT_TRUE(wait_until([&] { return s.receivers().size() == 1 && s.receivers()[0].has_latency; }, 30s));
  auto list = s.receivers();
  EXPECT_EQ(list[0].latency_ms, std::max<uint32_t>(1, (s.max_udp_latency_us() + 500) / 1000));

  // A timestamp from the future counts as 0: the figure only decays.
  p.echo(qzmpeer::wall_ns() + 5'000'000'000ULL);
  ASSERT_TRUE(wait_until([&] { return s.max_udp_latency_us() == 7 * l2 / 8; }, 30s));

  // Shared-memory readers report one way.
  qzmpeer::Peer r;
  r.set_target(s.ctrl_port());
  r.hello(0x02, 1);
  ASSERT_TRUE(wait_until([&] { return s.shm_receiver_count() == 1; }, 30s));
  t0 = qzmpeer::wall_ns();
  r.echo(t0 - 3'000'000);
  ASSERT_TRUE(wait_until([&] { return s.max_shm_latency_us() != 0; }, 30s));
  EXPECT_GE(s.max_shm_latency_us(), 3000u);
  EXPECT_LE(s.max_shm_latency_us(), 3000 + since_us(t0));
}

TEST(QzmLink, SixteenEntryCapAndPendingExpiry) {
  qzm::QzmSender s = make_sender(encoded_config());
  std::vector<std::unique_ptr<qzmpeer::Peer>> squatters;
  for (int i = 0; i < 16; ++i) {
    squatters.push_back(std::make_unique<qzmpeer::Peer>());
    squatters.back()->set_target(s.ctrl_port());
    squatters.back()->hello();
    ASSERT_TRUE(squatters.back()->wait_for<qzmpeer::Challenge>(30s)) << i;
  }
  qzmpeer::Peer late;
  late.set_target(s.ctrl_port());
  late.hello();
  EXPECT_FALSE(late.recv(500ms)) << "the 17th address must be refused";
  // Entries that never answer their challenge lapse (when: ReceiversLapseOnTheControlLoopsClock),
  // and the running loop lets the next address in. The limit is for a loop that never does.
  auto start = std::chrono::steady_clock::now();
  bool admitted = false;
  while (!admitted && std::chrono::steady_clock::now() - start < 120s) {
    late.hello();
    admitted = late.wait_for<qzmpeer::Challenge>(500ms).has_value();
  }
  ASSERT_TRUE(admitted);
}

TEST(QzmLink, SteadyTrafficDoesNotStarveThePublication) {
  qzm::QzmSender s = make_sender(encoded_config());
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    qzmpeer::Peer junk;
    junk.set_target(s.ctrl_port());
    std::vector<uint8_t> noise(40, 0xEE);
    while (!stop) {
      junk.send_raw(noise);
      std::this_thread::sleep_for(5ms);
    }
  });
  qzmpeer::Peer p;
  validate(p, s);
  bool published = wait_until([&] { return s.udp_receiver_count() == 1; }, 30s);
  // Echoes at frame rate from the receiver itself must not starve it either.
  for (int i = 0; i < 40 && published; ++i) {
    p.echo(qzmpeer::wall_ns() - 1'000'000);
    std::this_thread::sleep_for(10ms);
  }
  bool latency = wait_until([&] { return s.max_udp_latency_us() != 0; }, 30s);
  stop = true;
  flood.join();
  EXPECT_TRUE(published);
  EXPECT_TRUE(latency);
}

TEST(QzmLink, TruncatedControlDatagramIsDropped) {
  qzm::QzmSender s = make_sender(encoded_config());
  qzmpeer::Peer p;
  p.set_target(s.ctrl_port());
  std::vector<uint8_t> big = {0x51, 0x5A, 0x4D, 0x01, 0x02, 4, 0, 0, 0, 0, 0, 0};
  big.resize(600, 0);
  p.send_raw(big);
  EXPECT_FALSE(p.recv(500ms));
  big.resize(512);  // exactly the buffer: accepted
  p.send_raw(big);
  EXPECT_TRUE(p.wait_for<qzmpeer::Challenge>(30s));
}

namespace {

struct StreamCase {
  const char* label;
  uint8_t compress;
  uint8_t fec_n;
  // Which VideoData packets the receiver throws away (as if lost on the wire).
  std::function<bool(const qzmpeer::Video&)> drop;
  std::vector<uint32_t> expect_lost;
  size_t min_recovered = 0;  // packets the receiver must have rebuilt from parity
};

// The test pattern with a band of noise, so that LZ4 frames still span
// several packets and parity has work to do.
std::vector<uint8_t> test_frame(uint32_t w, uint32_t h, uint32_t f) {
  auto frame = qzmtest::nv12_pattern(w, h, f);
  auto noise = qzmtest::nv12_noise(w, h / 8, f);
  std::copy(noise.begin(), noise.begin() + w * (h / 8), frame.begin());
  return frame;
}

}  // namespace

TEST(QzmLink, StreamOfFramesArrivesByteIdentical) {
  const uint32_t w = 320, h = 240;
  const int frames = 12;
  StreamCase cases[] = {
      {"raw, no parity", 0, 0, [](const qzmpeer::Video&) { return false; }, {}},
      {"lz4 and parity", 1, 4, [](const qzmpeer::Video&) { return false; }, {}},
      {"one loss per group", 0, 4, [](const qzmpeer::Video& v) { return v.index % 4 == 2 || v.index + 1 == v.count; },
       {}, 12 * 21},
      // A frame's only packet cannot be rebuilt (its lengths travel in the
      // VideoData header), so the compressed case loses the second of each group.
      {"one loss per group, lz4", 1, 3, [](const qzmpeer::Video& v) { return v.index % 3 == 1; }, {}, 12},
      {"two losses in one group", 0, 4,
       [](const qzmpeer::Video& v) { return v.frame_seq == 5 && (v.index == 8 || v.index == 9); }, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    qzm::QzmSenderConfig cfg;
    cfg.name = unique_name("stream");
    cfg.width = w;
    cfg.height = h;
    cfg.compress = c.compress;
    cfg.fec_n = c.fec_n;
    cfg.codec = 0;
    qzm::QzmSender s = make_sender(cfg);
    qzmpeer::Peer p("127.0.0.1", 8 << 20);
    validate(p, s);
    ASSERT_TRUE(wait_until([&] { return s.udp_receiver_count() == 1; }, 30s));

    qzmpeer::Assembler asm_;
    std::vector<qzmpeer::Audio> audio;
    std::vector<std::string> tail;  // what follows the last frame
    std::atomic<bool> done{false};
    std::thread rx([&] {
      while (!done) {
        uint16_t from = 0;
        auto d = p.recv(30s, &from);
        if (!d) break;
        auto pkt = qzmpeer::parse(d->data(), d->size());
        if (auto* v = std::get_if<qzmpeer::Video>(&pkt)) {
          EXPECT_EQ(from, s.data_port());
          if (!c.drop(*v)) asm_.add(*v);
        } else if (auto* par = std::get_if<qzmpeer::Parity>(&pkt)) {
          asm_.add(*par);
        } else if (auto* a = std::get_if<qzmpeer::Audio>(&pkt)) {
          audio.push_back(*a);
        } else if (std::holds_alternative<qzmpeer::StreamEnd>(pkt)) {
          tail.push_back(from == s.data_port() ? "end" : "end?");
        } else if (std::holds_alternative<qzmpeer::StreamInfo>(pkt)) {
          if (!tail.empty()) {
            tail.push_back(from == s.data_port() ? "info" : "info?");
            done = true;
          }
        }
      }
    });
    std::vector<float> samples(3200);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i) / 3200.0f;
    for (int f = 0; f < frames; ++f) {
      s.send_video_frame(uint64_t(f) * 33'333'333, test_frame(w, h, uint32_t(f)));
      if (f == 0) s.send_audio(0, samples);
    }
    s.end_qzm_stream();
    rx.join();
    asm_.flush();

    EXPECT_EQ(tail, (std::vector<std::string>{"end", "info"}));
    EXPECT_EQ(asm_.lost, c.expect_lost);
    EXPECT_GE(asm_.recovered_packets, c.min_recovered);
    ASSERT_EQ(asm_.done.size(), frames - c.expect_lost.size());
    for (const auto& f : asm_.done) {
      EXPECT_EQ(f.timestamp_ns, uint64_t(f.seq) * 33'333'333);
      EXPECT_TRUE(f.bytes == test_frame(w, h, f.seq)) << "frame " << f.seq;
    }
    std::vector<float> got;
    for (const auto& a : audio) got.insert(got.end(), a.samples.begin(), a.samples.end());
    EXPECT_EQ(got, samples);
  }
}

// Everything a raw sender writes per frame (its ring's slots, its packet lists, the parity) is
// made when the sender is, so that the thread that sends takes no page fault from its second
// frame on, while the ring's 16 slots are first written and with parity and sound as well.
TEST(QzmLink, RawFramesFaultNothingOnTheSendingThread) {
  if (!ruze::testing::kFaultsAreOurs) GTEST_SKIP() << "the address sanitizer's own faults would be counted";
  for (uint8_t compress : {0, 1}) {
    SCOPED_TRACE(compress ? "lz4" : "raw");
    qzm::QzmSenderConfig cfg;
    cfg.name = unique_name("faults");
    cfg.width = 1280;
    cfg.height = 720;
    cfg.fec_n = 4;
    cfg.compress = compress;
    qzm::QzmSender s = make_sender(cfg);
    ASSERT_TRUE(s.shm_available());
    qzmpeer::Peer p("127.0.0.1", 8 << 20);
    validate(p, s);
    ASSERT_TRUE(wait_until([&] { return s.udp_receiver_count() == 1; }, 30s));
    // Made here, so that the sending thread only reads them.
    const std::vector<uint8_t> frames[2] = {test_frame(1280, 720, 1), test_frame(1280, 720, 2)};
    const std::vector<float> sound(3200, 0.25f);
    constexpr int kFrames = 24;  // past the ring's 16 slots
    ruze::testing::StepFaults faults;
    std::thread sending([&] {
      for (int f = 0; f < kFrames; ++f) {
        s.send_video_frame(uint64_t(f) * 33'333'333, frames[f % 2]);
        s.send_audio(uint64_t(f) * 33'333'333, sound);
        faults.step();  // from the second frame on
      }
    });
    sending.join();
    EXPECT_EQ(faults.steps(), uint64_t(kFrames - 1));
    EXPECT_TRUE(faults.steady()) << faults.summary();
  }
}

TEST(QzmLink, EncodedFramesCarryTheirFlags) {
  qzm::QzmSenderConfig cfg = encoded_config();
  cfg.fec_n = 2;
  qzm::QzmSender s = make_sender(cfg);
  qzmpeer::Peer p("127.0.0.1", 4 << 20);
  validate(p, s);
  std::vector<uint8_t> au = qzmtest::nv12_noise(50, 40, 9);  // 3000 bytes
  s.send_encoded_frame(5, au, 1);
  s.send_video_frame_udp(6, au);
  qzmpeer::Assembler a;
  for (int i = 0; i < 12; ++i) {
    auto d = p.recv(10s);
    if (!d) break;
    auto pkt = qzmpeer::parse(d->data(), d->size());
    if (auto* v = std::get_if<qzmpeer::Video>(&pkt)) a.add(*v);
    if (auto* par = std::get_if<qzmpeer::Parity>(&pkt)) a.add(*par);
  }
  a.flush();
  ASSERT_EQ(a.done.size(), 2u);
  EXPECT_EQ(a.done[0].aux_flags, 1);
  EXPECT_EQ(a.done[0].bytes, au);
  EXPECT_EQ(a.done[1].aux_flags, 0);
  EXPECT_EQ(a.done[1].seq, a.done[0].seq + 1);
}

TEST(QzmLink, SizesBeyondSixteenBitsAreRefused) {
  qzm::QzmSenderConfig cfg = encoded_config();
  cfg.width = 65536;
  auto r = qzm::QzmSender::create(cfg);
  ASSERT_TRUE(std::holds_alternative<qzm::QzmError>(r));
  EXPECT_NE(std::get<qzm::QzmError>(r).message.find("65536"), std::string::npos);
}

namespace {

// The control loop driven directly, on times handed to it: the expiry rules without waiting for
// them. The challenges it sends go to ports nothing listens on.
struct LoopOnItsClock {
  std::shared_ptr<qzm::QzmSharedState> state = std::make_shared<qzm::QzmSharedState>();
  std::unique_ptr<qzm::QzmControlLoop> loop;
  const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  LoopOnItsClock() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    state->stream_info = qzm::build_stream_info_packet(1, 64, 48, 30, 1, 0);
    loop = std::make_unique<qzm::QzmControlLoop>(fd, qzm::build_announce_packet(1, 1, "clock", 0), state);
  }
  static qzm::QzmPeerAddr peer(int i) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(9 + i));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return qzm::QzmPeerAddr::from(reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  void datagram(int i, std::chrono::milliseconds at, uint8_t type, std::vector<uint8_t> body = {}) {
    std::vector<uint8_t> d{0x51, 0x5A, 0x4D, 0x01, type, 4, 0, 0, 0, 0, 0, 0};
    d.insert(d.end(), body.begin(), body.end());
    loop->handle_datagram(d.data(), d.size(), peer(i), t0 + at);
  }
  // A hello, then a second one with the token that the first was answered with.
  void validate(int i, std::chrono::milliseconds at) {
    datagram(i, at, 0x02);
    std::vector<uint8_t> token_bytes;
    for (int b = 0; b < 8; ++b) token_bytes.push_back(uint8_t(token(i) >> (8 * b)));
    datagram(i, at, 0x02, token_bytes);
  }
  uint64_t token(int i) {
    std::lock_guard lock(state->map_mu);
    auto it = state->receivers.find(peer(i));
    return it == state->receivers.end() ? 0 : it->second.token;
  }
  void expire(std::chrono::nanoseconds at) { loop->expire(t0 + at); }
  size_t count(bool validated) {
    std::lock_guard lock(state->map_mu);
    size_t n = 0;
    for (const auto& [addr, e] : state->receivers) n += e.validated == validated;
    return n;
  }
  bool has(int i) {
    std::lock_guard lock(state->map_mu);
    return state->receivers.count(peer(i)) != 0;
  }
};

}  // namespace

TEST(QzmLink, ReceiversLapseOnTheControlLoopsClock) {
  {
    SCOPED_TRACE("pending entries");
    LoopOnItsClock c;
    for (int i = 0; i < 16; ++i) c.datagram(i, 0ms, 0x02);
    c.datagram(16, 0ms, 0x02);
    EXPECT_EQ(c.count(false), 16u);
    EXPECT_FALSE(c.has(16)) << "the 17th address must be refused";
    // A hello without the token does not keep an entry that never answered its challenge.
    c.datagram(0, 2000ms, 0x02);
    c.expire(std::chrono::seconds(3) - 1ns);
    EXPECT_EQ(c.count(false), 16u);
    c.expire(std::chrono::seconds(3));
    EXPECT_EQ(c.count(false), 0u);
    c.datagram(16, 3000ms, 0x02);
    EXPECT_TRUE(c.has(16));
  }
  {
    SCOPED_TRACE("validated receivers");
    LoopOnItsClock c;
    for (int i = 0; i < 16; ++i) c.validate(i, 0ms);
    EXPECT_EQ(c.count(true), 16u);
    c.datagram(16, 0ms, 0x02);
    EXPECT_FALSE(c.has(16)) << "16 validated receivers fill the map";
    // Peer 0 falls silent after its last hello (echoes and texts do not keep it); the others
    // keep saying hello. A validated receiver outlives the pending expiry.
    c.datagram(0, 1000ms, 0x20);
    for (int t = 2000; t <= 10000; t += 2000) {
      for (int i = 1; i < 16; ++i) c.datagram(i, std::chrono::milliseconds(t), 0x20);
      c.datagram(0, std::chrono::milliseconds(t), 0x32, {1, 0, 0, 0, 0, 0, 0, 0});  // an echo
      c.datagram(0, std::chrono::milliseconds(t), 0x31, {2, 'h', 'i'});          // a text
      c.expire(std::chrono::milliseconds(t));
      EXPECT_EQ(c.count(true), 16u) << "at " << t << " ms";
    }
    c.expire(std::chrono::milliseconds(11000) - 1ns);
    EXPECT_TRUE(c.has(0));
    c.expire(std::chrono::milliseconds(11000));
    EXPECT_FALSE(c.has(0));
    EXPECT_EQ(c.count(true), 15u);
    // The freed place goes to the next newcomer.
    c.datagram(16, 11000ms, 0x02);
    EXPECT_TRUE(c.has(16));
  }
}
