// The fan-out's pacing rule and its batched sends on real loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "qzm/qzm_control.h"

namespace {

using ruze::QzmPacketList;
using ruze::QzmPeerAddr;

TEST(QzmFanOut, PacketSpacingKeepsThirteenPointFourMicrosecondsUnlessTheFrameWouldNotFit) {
  constexpr uint64_t p30 = 33'333'333;
  struct Case {
    size_t packets;
    uint64_t period;
    uint64_t span;
  } cases[] = {
      {0, p30, 0},
      {10, p30, 134'000},                  // an audio block
      {2222, p30, 2222 * 13'400},          // 1080p raw without parity still fits: as before
      {2778, p30, 29'999'997},             // 1080p raw with FEC 4: spread over 90 % of the period
      {5000, p30, 29'999'997},
      {2778, 16'666'666, 14'999'994},      // 60 fps
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ruze::qzm_pacing_span_ns(c.packets, c.period), c.span) << c.packets << " packets";
  }
  EXPECT_EQ(ruze::qzm_frame_period_ns(30, 1), p30);
  EXPECT_EQ(ruze::qzm_frame_period_ns(30000, 1001), 33'366'666u);
  EXPECT_EQ(ruze::qzm_frame_period_ns(0, 1), p30);  // no rate: the link's 30 fps
}

// The video timeline on given instants: the first list after a pause may run ahead by the
// credit at twice the rate, a list called early waits for the timeline, and one called a little
// late ends on it, so the time between calls is not added to the spacing.
TEST(QzmFanOut, FramesOnTheVideoTimelineDoNotAddTheTimeBetweenCalls) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  constexpr uint64_t p30 = 33'333'333, g = ruze::kQzmPacketGapNs;
  constexpr size_t n = 2222;
  const std::chrono::steady_clock::time_point t0{std::chrono::seconds(100)};
  ruze::QzmPaceClock line;

  auto a = ruze::qzm_schedule_rounds(&line, t0, n, p30);
  EXPECT_EQ(a.due(0), t0);
  EXPECT_EQ(a.due(100), t0 + nanoseconds(100 * g / 2));  // catching up
  EXPECT_EQ(a.due(n - 1), t0 - ruze::kQzmCatchUpCredit + nanoseconds((n - 1) * g));  // back on it
  EXPECT_EQ(a.end(), t0 - ruze::kQzmCatchUpCredit + nanoseconds(n * g));

  auto b = ruze::qzm_schedule_rounds(&line, a.end() - milliseconds(5), n, p30);
  EXPECT_EQ(b.due(0), a.end());
  EXPECT_EQ(b.end(), a.end() + nanoseconds(n * g));

  auto c = ruze::qzm_schedule_rounds(&line, b.end() + microseconds(1800), n, p30);
  EXPECT_EQ(c.due(0), b.end() + microseconds(1800));
  EXPECT_EQ(c.end(), b.end() + nanoseconds(n * g));

  auto plain = ruze::qzm_schedule_rounds(nullptr, t0, n, p30);
  EXPECT_EQ(plain.due(5), t0 + nanoseconds(5 * g));
  EXPECT_EQ(plain.end(), t0 + nanoseconds(n * g));
}

// 300 raw 1080p30 frames whose calls come a varying time after the previous frame's last round
// (and now and then after a stall): every round is due at or after its call, no stretch of time
// holds more rounds than the spacing allows plus the credit, a call made at its frame time never
// runs into the next period, and the frames after a stall are back on time within a few frames.
TEST(QzmFanOut, TheVideoTimelineKeepsTheAverageRateOverAnyStretch) {
  using std::chrono::nanoseconds;
  constexpr uint64_t p30 = 33'333'333, g = ruze::kQzmPacketGapNs;
  constexpr size_t n = 2222;
  const std::chrono::steady_clock::time_point t0{std::chrono::seconds(100)};
  ruze::QzmPaceClock line;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> prep_us(300, 3000);
  std::vector<int64_t> due;  // ns since t0
  auto at = t0;
  for (int k = 0; k < 300; ++k) {
    const auto s = ruze::qzm_schedule_rounds(&line, at, n, p30);
    for (size_t r = 0; r < n; ++r) {
      const auto d = s.due(r);
      ASSERT_GE(d, at);
      due.push_back((d - t0).count());
    }
    // A call made at its frame time ends within its period; a late one (after a stall) catches up
    // on the frames that follow. The next call comes after some work, at its frame time unless
    // it is late.
    const auto period_start = t0 + nanoseconds(uint64_t(k) * p30);
    if (at == period_start) {
      EXPECT_LE(s.due(n - 1), period_start + nanoseconds(p30)) << "frame " << k;
    }
    auto next = s.due(n - 1) + std::chrono::microseconds(prep_us(rng));
    if (k % 50 == 49) next += std::chrono::milliseconds(20);
    at = std::max(next, t0 + nanoseconds(uint64_t(k + 1) * p30));
    const bool fifteen_after_a_stall = k > 50 && k % 50 == 14;
    if (fifteen_after_a_stall) {
      EXPECT_EQ(at, t0 + nanoseconds(uint64_t(k + 1) * p30)) << "frame " << k;
    }
  }
  const int64_t credit = std::chrono::duration_cast<nanoseconds>(ruze::kQzmCatchUpCredit).count();
  for (int64_t window : {int64_t(200'000), int64_t(2'000'000), int64_t(33'333'333), int64_t(1'000'000'000)}) {
    size_t j = 0;
    for (size_t i = 0; i < due.size(); ++i) {
      while (j < due.size() && due[j] < due[i] + window) ++j;
      ASSERT_LE(j - i, size_t((window + credit) / int64_t(g)) + 1) << "window " << window << " at round " << i;
    }
  }
}

struct Socket {
  int fd = -1;
  QzmPeerAddr addr;
  Socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = QzmPeerAddr::from(reinterpret_cast<sockaddr*>(&a), len);
    int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    timeval tv{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Socket() { ::close(fd); }
  std::vector<uint32_t> drain() {
    std::vector<uint32_t> got;
    uint8_t buf[2048];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 4) return got;
      uint32_t v;
      std::memcpy(&v, buf, 4);
      got.push_back(v);
    }
  }
};

TEST(QzmFanOut, EveryReceiverGetsEveryPacketInOrderAndARefusedDestinationIsCountedNotFatal) {
  Socket tx;
  std::vector<Socket> rx(5);
  // An IPv6 destination on an IPv4 socket is refused by the kernel for every packet; it sits
  // between good receivers, so a batch that stopped at the first refusal would lose the rest.
  QzmPeerAddr bad;
  auto* six = reinterpret_cast<sockaddr_in6*>(&bad.ss);
  six->sin6_family = AF_INET6;
  six->sin6_port = htons(9);
  six->sin6_addr = in6addr_loopback;
  bad.len = sizeof(sockaddr_in6);
  std::vector<QzmPeerAddr> targets = {rx[0].addr, rx[1].addr, bad, rx[2].addr, rx[3].addr, rx[4].addr};

  constexpr uint32_t n = 300;
  QzmPacketList packets;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* p = packets.add(1200);
    std::memset(p, 0xab, 1200);
    std::memcpy(p, &i, 4);
  }
  auto t0 = std::chrono::steady_clock::now();
  uint64_t errors = ruze::qzm_fan_out(tx.fd, targets, packets, 33'333'333);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(errors, n);
  // The call paces: it lasts at least the schedule's span.
  EXPECT_GE(took, std::chrono::nanoseconds(n * ruze::kQzmPacketGapNs));
  for (auto& s : rx) {
    auto got = s.drain();
    ASSERT_EQ(got.size(), n);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(got[i], i);
  }
}

}  // namespace
