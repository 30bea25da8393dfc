#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "qzm/qzm_control.h"

namespace ruze::qzm {

namespace {

using Clock = std::chrono::steady_clock;

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The last stretch before a wake-up is spun, as a sleep may end late.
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

QzmListPacer::QzmListPacer(QzmPaceClock* timeline, Clock::time_point now, size_t rounds, uint64_t frame_period_ns)
    : timeline_(rounds > 0 ? timeline : nullptr),
      origin_(now),
      span_ns_(qzm_pacing_span_ns(rounds, frame_period_ns)),
      rounds_(rounds) {
  if (!timeline_) return;
  std::lock_guard lock(timeline_->mu);
  origin_ = std::max(timeline_->next, now);
  timeline_->next = end();
}

QzmListPacer::~QzmListPacer() {
  if (!timeline_) return;
  // The moves of a late list carry on into the next one.
  std::lock_guard lock(timeline_->mu);
  timeline_->next = std::max(timeline_->next, end());
}

Clock::time_point QzmListPacer::due(size_t round) const {
  if (rounds_ == 0) return origin_;
  return origin_ + std::chrono::nanoseconds(uint64_t(round) * span_ns_ / rounds_);
}

size_t QzmListPacer::release(Clock::time_point now) {
  if (done()) return 0;
  if (due(sent_) < now) origin_ += now - due(sent_);  // late: the rest moves with this round
  const auto lead = std::chrono::nanoseconds(uint64_t(kQzmMaxAhead) * span_ns_ / rounds_);
  size_t last = sent_;
  while (last < rounds_ && due(last) <= now + lead) ++last;
  const size_t n = last - sent_;
  released_from_ = sent_;
  sent_ = last;
  return n;
}

void QzmListPacer::left(Clock::time_point now) {
  if (sent_ == released_from_) return;
  if (due(released_from_) < now) origin_ += now - due(released_from_);
  released_from_ = sent_;
}

Clock::time_point QzmListPacer::wake() const {
  if (done()) return end();
  const size_t last = std::min(rounds_, sent_ + kQzmBatchRounds) - 1;
  const auto lead = std::chrono::nanoseconds(uint64_t(kQzmMaxAhead) * span_ns_ / rounds_);
  return std::min(due(sent_), due(last) - lead);
}

uint64_t qzm_fan_out(int fd, std::span<const QzmPeerAddr> targets, const QzmPacketList& packets,
                     uint64_t frame_period_ns, QzmPaceClock* timeline) {
  const size_t n = packets.size();
  if (n == 0 || targets.empty()) return 0;
  QzmListPacer pacer(timeline, Clock::now(), n, frame_period_ns);

  // A release is at most kQzmMaxAhead + 1 rounds (one late round and the rounds allowed
  // ahead), each to at most kQzmMaxReceivers receivers; more targets go in further calls.
  constexpr size_t kMaxMsgs = (kQzmMaxAhead + 1) * kQzmMaxReceivers;
  mmsghdr msgs[kMaxMsgs];
  iovec iov[kMaxMsgs];
  uint64_t errors = 0;
  size_t count = 0;
  auto flush = [&] {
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
    count = 0;
  };
  size_t round = 0;
  while (round < n) {
    wait_until(pacer.wake());
    const size_t last = round + pacer.release(Clock::now());
    for (size_t r = round; r < last; ++r) {
      auto p = packets[r];
      for (const QzmPeerAddr& a : targets) {
        if (count == kMaxMsgs) flush();
        iov[count] = {const_cast<uint8_t*>(p.data()), p.size()};
        msgs[count] = {};
        msgs[count].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&a.ss);
        msgs[count].msg_hdr.msg_namelen = a.len;
        msgs[count].msg_hdr.msg_iov = &iov[count];
        msgs[count].msg_hdr.msg_iovlen = 1;
        ++count;
      }
    }
    flush();
    pacer.left(Clock::now());
    round = last;
  }
  // The spacing follows the last packet as well, so back-to-back lists keep it; on a
  // timeline the next list waits for it instead.
  if (!timeline) wait_until(pacer.end());
  return errors;
}

}  // namespace ruze::qzm
