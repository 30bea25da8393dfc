// The fan-out's pacing rule and its batched sends on real loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "qzm/qzm_control.h"

namespace {

using ruze::qzm::QzmPacketList;
using ruze::qzm::QzmPeerAddr;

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
    EXPECT_EQ(ruze::qzm::qzm_pacing_span_ns(c.packets, c.period), c.span) << c.packets << " packets";
  }
  EXPECT_EQ(ruze::qzm::qzm_frame_period_ns(30, 1), p30);
  EXPECT_EQ(ruze::qzm::qzm_frame_period_ns(30000, 1001), 33'366'666u);
  EXPECT_EQ(ruze::qzm::qzm_frame_period_ns(0, 1), p30);  // no rate: the link's 30 fps
}

// The pacer on injected instants, over a run of 1080p raw frames on one timeline: back to back,
// called early, called late, stalled part-way, and with a send held up after its release. At every release no prefix of a frame's
// rounds is more than 16 ahead of its 13.4 us schedule (from the timeline, or from the call when
// the call is late); over any stretch of the run no more rounds leave than the spacing allows
// plus 17 (a late frame or a stall is not made up in a burst); undisturbed rounds leave in
// batches of 8; and a frame called at its frame time ends within its period.
TEST(QzmFanOut, NoPrefixOfAFrameRunsMoreThanSixteenAheadOnTimeOrLate) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using TP = std::chrono::steady_clock::time_point;
  constexpr uint64_t p30 = 33'333'333, g = ruze::qzm::kQzmPacketGapNs;
  constexpr size_t n = 2222;
  const TP t0{std::chrono::seconds(100)};
  struct Frame {
    const char* what;
    nanoseconds call_after_previous;  // from the previous frame's last release
    size_t stall_at;                  // a stall of 3 ms before this round (n: none)
    size_t held_at = n;               // the send of this round's release leaves 1 ms late
  } frames[] = {
      {"first", nanoseconds(0), n},
      {"back to back", nanoseconds(0), n},
      {"called 5 ms early", -milliseconds(5), n},
      {"called 5 ms late", milliseconds(5) + nanoseconds(n * g), n},
      {"stalled part-way", microseconds(300), 1000},
      {"after the stall", microseconds(300), n},
      {"a send held up", microseconds(300), n, 700},
      {"after the held send", microseconds(300), n},
  };
  ruze::qzm::QzmPaceClock line;
  struct Release {
    TP at;
    size_t total;  // rounds of the whole run sent by then
  };
  std::vector<Release> run;
  size_t total = 0;
  TP now = t0;
  for (const auto& f : frames) {
    SCOPED_TRACE(f.what);
    const TP call = now + f.call_after_previous;
    now = call;
    const TP origin = std::max(line.next, call);
    ruze::qzm::QzmListPacer pacer(&line, call, n, p30);
    size_t releases = 0, biggest_later = 0;
    bool stalled = false, held = false;
    while (!pacer.done()) {
      now = std::max(now, pacer.wake());
      if (!stalled && pacer.sent() >= f.stall_at) {
        now += milliseconds(3);
        stalled = true;
      }
      const size_t before = pacer.sent();
      const size_t k = pacer.release(now);
      if (releases++ > 0) biggest_later = std::max(biggest_later, k);
      const size_t due_by_now = now < origin ? 0 : size_t((now - origin).count() / int64_t(g)) + 1;
      ASSERT_LE(pacer.sent(), due_by_now + ruze::qzm::kQzmMaxAhead) << "at round " << pacer.sent();
      // The rounds leave now, or all of them 1 ms later when the send is held up.
      if (!held && before <= f.held_at && f.held_at < pacer.sent()) {
        now += milliseconds(1);
        held = true;
      }
      pacer.left(now);
      total += k;
      run.push_back({now, total});
    }
    const bool undisturbed = f.stall_at == n && f.held_at == n;
    if (undisturbed) {
      EXPECT_EQ(biggest_later, ruze::qzm::kQzmBatchRounds);
      EXPECT_LE(releases, n / ruze::qzm::kQzmBatchRounds + 2);
    }
    if (call >= origin && undisturbed) {
      EXPECT_LE(now - call, nanoseconds(p30));
    }
  }
  // The whole run, frames and their joins included.
  for (size_t a = 0; a < run.size(); ++a) {
    const size_t before = a == 0 ? 0 : run[a - 1].total;
    for (size_t b = a; b < run.size(); ++b) {
      const size_t allowed = ruze::qzm::kQzmMaxAhead + 1 + size_t((run[b].at - run[a].at).count() / int64_t(g));
      ASSERT_LE(run[b].total - before, allowed) << "releases " << a << " to " << b;
    }
  }
}

// Without a timeline every list starts from its call.
TEST(QzmFanOut, AListWithoutATimelineStartsAtItsCall) {
  const std::chrono::steady_clock::time_point t0{std::chrono::seconds(100)};
  ruze::qzm::QzmListPacer pacer(nullptr, t0, 10, 33'333'333);
  EXPECT_EQ(pacer.release(t0), 10u);  // an audio block fits in the allowance
  EXPECT_EQ(pacer.end(), t0 + std::chrono::nanoseconds(10 * ruze::qzm::kQzmPacketGapNs));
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
  uint64_t errors = ruze::qzm::qzm_fan_out(tx.fd, targets, packets, 33'333'333);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(errors, n);
  // The call paces: it lasts at least the schedule's span.
  EXPECT_GE(took, std::chrono::nanoseconds(n * ruze::qzm::kQzmPacketGapNs));
  for (auto& s : rx) {
    auto got = s.drain();
    ASSERT_EQ(got.size(), n);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(got[i], i);
  }
}

}  // namespace
