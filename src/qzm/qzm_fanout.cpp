#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "qzm/qzm_control.h"

namespace ruze {

namespace {

using Clock = std::chrono::steady_clock;

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// At most this many datagrams per batched call: a round (one packet to every
// receiver, at most 16) always fits, and rounds that are already late go together.
constexpr size_t kMaxBatch = 64;

// Rounds due within this window leave in one batched call, and the thread sleeps
// until the next batch is due instead of spinning through every 13.4 us gap: the
// datagrams keep their average spacing and leave in bursts of about 15 (20 KB),
// and the sending thread uses a fraction of a core, which leaves the machine's
// other work its share and keeps a real-time sender far from the kernel's
// real-time throttling.
constexpr auto kBurstWindow = std::chrono::microseconds(200);
// The last stretch before a due time is spun, as a sleep may end late.
constexpr auto kSpinMargin = std::chrono::microseconds(20);

void wait_until(Clock::time_point t) {
  auto now = Clock::now();
  if (t - now > kSpinMargin) std::this_thread::sleep_until(t - kSpinMargin);
  while (Clock::now() < t) spin_pause();
}

}  // namespace

uint64_t qzm_frame_period_ns(uint32_t fps_num, uint32_t fps_den) {
  if (fps_num == 0 || fps_den == 0) return 33'333'333;
  return uint64_t(fps_den) * 1'000'000'000ULL / fps_num;
}

uint64_t qzm_pacing_span_ns(size_t packets, uint64_t frame_period_ns) {
  uint64_t fixed = uint64_t(packets) * kQzmPacketGapNs;
  uint64_t budget = frame_period_ns / 10 * 9;
  return fixed > budget ? budget : fixed;
}

uint64_t qzm_fan_out(int fd, const std::vector<QzmPeerAddr>& targets, const QzmPacketList& packets,
                     uint64_t frame_period_ns) {
  const size_t n = packets.size();
  const size_t per_round = targets.size();
  if (n == 0 || per_round == 0) return 0;
  const uint64_t span = qzm_pacing_span_ns(n, frame_period_ns);
  const auto start = Clock::now();
  auto due = [&](size_t round) { return start + std::chrono::nanoseconds(round * span / n); };

  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  const size_t rounds_per_batch = std::max<size_t>(1, kMaxBatch / per_round);
  uint64_t errors = 0;
  size_t round = 0;
  while (round < n) {
    auto now = Clock::now();
    if (now < due(round)) {
      wait_until(due(round));
      now = Clock::now();
    }
    size_t last = round + 1;
    const auto horizon = now + kBurstWindow;
    while (last < n && last - round < rounds_per_batch && due(last) <= horizon) ++last;

    size_t count = 0;
    for (size_t r = round; r < last; ++r) {
      auto p = packets[r];
      for (const QzmPeerAddr& a : targets) {
        iov[count] = {const_cast<uint8_t*>(p.data()), p.size()};
        msgs[count] = {};
        msgs[count].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&a.ss);
        msgs[count].msg_hdr.msg_namelen = a.len;
        msgs[count].msg_hdr.msg_iov = &iov[count];
        msgs[count].msg_hdr.msg_iovlen = 1;
        ++count;
      }
    }
    // sendmmsg stops at the first refused datagram; skip it and go on with the rest.
    size_t off = 0;
    while (off < count) {
      int sent = ::sendmmsg(fd, msgs + off, unsigned(count - off), MSG_DONTWAIT);
      if (sent > 0) {
        off += size_t(sent);
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else {
        ++errors;
        ++off;
      }
    }
    round = last;
  }
  // The spacing follows the last packet as well, so back-to-back lists keep it.
  wait_until(start + std::chrono::nanoseconds(span));
  return errors;
}

}  // namespace ruze
