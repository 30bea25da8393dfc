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

Clock::time_point QzmRoundSchedule::due(size_t round) const {
  if (rounds == 0) return origin;
  const auto on_timeline = origin + std::chrono::nanoseconds(round * span_ns / rounds);
  if (origin >= start) return on_timeline;
  // Behind the timeline: twice the rate from the start until the timeline is reached.
  const auto catching_up = start + std::chrono::nanoseconds(round * span_ns / rounds / 2);
  return std::max(on_timeline, catching_up);
}

QzmRoundSchedule qzm_schedule_rounds(QzmPaceClock* timeline, Clock::time_point now, size_t packets,
                                     uint64_t frame_period_ns) {
  QzmRoundSchedule s;
  s.start = now;
  s.origin = now;
  s.rounds = packets;
  s.span_ns = qzm_pacing_span_ns(packets, frame_period_ns);
  if (timeline && packets > 0) {
    std::lock_guard lock(timeline->mu);
    s.origin = std::max(timeline->next, now - std::chrono::duration_cast<Clock::duration>(kQzmCatchUpCredit));
    timeline->next = s.end();
  }
  return s;
}

uint64_t qzm_fan_out(int fd, const std::vector<QzmPeerAddr>& targets, const QzmPacketList& packets,
                     uint64_t frame_period_ns, QzmPaceClock* timeline) {
  const size_t n = packets.size();
  const size_t per_round = targets.size();
  if (n == 0 || per_round == 0) return 0;
  const QzmRoundSchedule schedule = qzm_schedule_rounds(timeline, Clock::now(), n, frame_period_ns);
  auto due = [&](size_t round) { return schedule.due(round); };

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
  // The spacing follows the last packet as well, so back-to-back lists keep it; on a
  // timeline the next list waits for it instead.
  if (!timeline) wait_until(schedule.end());
  return errors;
}

}  // namespace ruze
