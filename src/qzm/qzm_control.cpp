/*
 * Runs the control side of a sender on one UDP socket. Each round of run announces the stream by
 * multicast, drops silent peers, answers datagrams for a limited time and publishes the peer list
 * with its counts and latencies. UDP receivers must return a token before they count as validated;
 * shared-memory readers are accepted from local addresses. The receiver map, the texts and the
 * published list each have their own mutex in the shared state, while shm_readers_ and
 * local_addrs_ are used by the loop without a lock.
 */
#include "qzm/qzm_control.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "qzm/qzm_log.h"

namespace ruze::qzm {

using Clock = std::chrono::steady_clock;

// Mixes in only the address and port bytes, 6 for IPv4 and 18 for IPv6, so that padding and unused
// storage cannot change the hash. Another family yields the start value.
size_t QzmPeerAddrHash::operator()(const QzmPeerAddr& a) const {
  size_t h = 1469598103934665603ULL;
  auto mix = [&](const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
  };
  if (a.ss.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&a.ss);
    mix(&s->sin_addr, 4);
    mix(&s->sin_port, 2);
  } else if (a.ss.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    mix(&s->sin6_addr, 16);
    mix(&s->sin6_port, 2);
  }
  return h;
}

// The shared state owns data_fd, so the socket stays open until the last holder of the state lets
// go.
QzmSharedState::~QzmSharedState() {
  if (data_fd >= 0) ::close(data_fd);
}

uint64_t qzm_new_token() {
  uint64_t token = 0;
  size_t got = 0;
  auto* p = reinterpret_cast<uint8_t*>(&token);
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until the 8 are filled.
  while (got < sizeof token) {
    ssize_t n = getrandom(p + got, sizeof token - got, 0);
    if (n > 0) {
      got += size_t(n);
    } else if (n < 0 && errno != EINTR) {
      // No system randomness: fall back to a clock-and-counter mix.
      static std::atomic<uint64_t> counter{0};
      uint64_t x = qzm_wall_clock_ns() ^ (uint64_t(getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
      x ^= x >> 33;
      x *= 0xff51afd7ed558ccdULL;
      x ^= x >> 33;
      token = x;
      break;
    }
  }
  // Zero is reserved: handle_hello reads it as a hello that offers no token.
  return token == 0 ? 1 : token;
}

QzmControlLoop::QzmControlLoop(int ctrl_fd, std::vector<uint8_t> announce, std::shared_ptr<QzmSharedState> state)
    : ctrl_fd_(ctrl_fd), announce_(std::move(announce)), state_(std::move(state)) {}

QzmControlLoop::~QzmControlLoop() {
  if (ctrl_fd_ >= 0) ::close(ctrl_fd_);
}

void QzmControlLoop::run() {
  for (;;) {
    announce();
    if (!state_->running.load()) {
      ::close(ctrl_fd_);
      // Marks the socket as closed, so that the destructor does not close the same number again.
      ctrl_fd_ = -1;
      return;
    }
    expire(Clock::now());
    receive_phase();
    publish();
  }
}

void QzmControlLoop::send_ctrl(const std::vector<uint8_t>& data, const QzmPeerAddr& to) {
  ::sendto(ctrl_fd_, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to.ss), to.len);
}

// Sends the announcement once through each usable IPv4 address, since a multicast datagram leaves
// by one interface only. Without a usable address, or when the interfaces cannot be listed, it
// goes out once by the socket's current choice. The same walk refreshes local_addrs_ for is_local.
void QzmControlLoop::announce() {
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kQzmAnnouncePort);
  inet_pton(AF_INET, kQzmAnnounceGroup, &group.sin_addr);
  auto send_announce = [&] {
    ::sendto(ctrl_fd_, announce_.data(), announce_.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&group),
             sizeof group);
  };

  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    send_announce();
    return;
  }
  std::vector<in_addr> usable;
  // Emptied only after getifaddrs succeeded, so a failed round keeps the previous addresses.
  local_addrs_.clear();
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    int fam = ifa->ifa_addr->sa_family;
    if (fam == AF_INET || fam == AF_INET6) {
      local_addrs_.push_back(QzmPeerAddr::from(ifa->ifa_addr, fam == AF_INET ? sizeof(sockaddr_in)
                                                                             : sizeof(sockaddr_in6)));
    }
    if (fam != AF_INET) continue;
    if (!(ifa->ifa_flags & IFF_UP) || !(ifa->ifa_flags & IFF_RUNNING)) continue;
    in_addr a = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    uint32_t host = ntohl(a.s_addr);
    if ((host >> 24) == 127 || (host >> 16) == 0xA9FE) continue;
    usable.push_back(a);
  }
  freeifaddrs(list);
  if (usable.empty()) {
    send_announce();
    return;
  }
  for (const in_addr& a : usable) {
    if (setsockopt(ctrl_fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) continue;
    send_announce();
  }
}

void QzmControlLoop::expire(Clock::time_point now) {
  {
    std::lock_guard lock(state_->map_mu);
    std::erase_if(state_->receivers, [&](const auto& kv) {
      const QzmReceiverEntry& e = kv.second;
      if (now - e.last_seen >= kQzmExpiry) return true;
      // A pending entry is also measured from its admission, because each hello renews last_seen
      // and could otherwise hold a place for ever without returning the token.
      return !e.validated && now - e.admitted >= kQzmPendingExpiry;
    });
  }
  std::erase_if(shm_readers_, [&](const auto& kv) { return now - kv.second.last_seen >= kQzmExpiry; });
}

void QzmControlLoop::receive_phase() {
  // The phase has a deadline of its own: steady traffic must not hold off
  // announcement, expiry and publication.
  auto deadline = Clock::now() + kQzmReceivePhase;
  uint8_t buf[kQzmCtrlBuffer];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    // Short waits, so that a sender being replaced stops (and can be joined) within one.
    if (!state_->running.load()) return;
    pollfd pfd{ctrl_fd_, POLLIN, 0};
    // Waits for the shorter of the time left and the stop check; a timeout just goes round to test
    // both again.
    int r = ::poll(&pfd, 1, int(std::min<long long>(left, kQzmStopCheck.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    if (r < 0) return;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC reports the datagram's real length: a cut datagram is dropped,
    // never parsed.
    ssize_t n = ::recvfrom(ctrl_fd_, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
    if (n < 0) {
      // poll can report a datagram that is gone by the time it is read, so these codes mean
      // another wait and not the end of the phase.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return;
    }
    if (size_t(n) > sizeof buf) continue;
    handle_datagram(buf, size_t(n), QzmPeerAddr::from(reinterpret_cast<sockaddr*>(&from), from_len), Clock::now());
  }
}

// Compares the address text without the port, against the interfaces found by the last successful
// listing.
bool QzmControlLoop::is_local(const QzmPeerAddr& a) const {
  if (a.is_loopback()) return true;
  for (const QzmPeerAddr& l : local_addrs_) {
    if (l.ip_text() == a.ip_text()) return true;
  }
  return false;
}

void QzmControlLoop::handle_datagram(const uint8_t* data, size_t len, const QzmPeerAddr& from, Clock::time_point now) {
  // This must come first: handle_hello reads its flags at offset 6 with no length test of its own.
  if (len < kQzmHeaderSize || std::memcmp(data, kQzmMagic, 4) != 0) return;
  switch (QzmPacketType(data[4])) {
    case QzmPacketType::Hello:
    case QzmPacketType::HelloAudio:
      handle_hello(data, len, from, now);
      break;
    case QzmPacketType::ReceiverText:
      handle_text(data, len, from);
      break;
    case QzmPacketType::LatencyEcho:
      handle_echo(data, len, from);
      break;
    default:
      break;
  }
}

// The first hello of a UDP peer creates a pending entry and is answered with a challenge holding a
// fresh token. A later hello with that token in bytes 12 to 19 validates the peer, which shows
// that it receives what is sent to its address. A hello without the right token gets the same
// challenge again, so a lost datagram costs one more round.
void QzmControlLoop::handle_hello(const uint8_t* data, size_t len, const QzmPeerAddr& from, Clock::time_point now) {
  uint16_t flags = qzm_get16(data + 6);
  bool is_hello = QzmPacketType(data[4]) == QzmPacketType::Hello;
  if (flags & kQzmHelloFlagShm) {
    // Only a process on this machine can read the ring.
    if (!is_local(from)) return;
    {
      std::lock_guard lock(state_->map_mu);
      // A peer is listed under one transport at a time, so a switch to shared memory removes its
      // UDP entry; the erase further down does the reverse.
      state_->receivers.erase(from);
    }
    auto it = shm_readers_.find(from);
    if (it != shm_readers_.end()) {
      it->second.last_seen = now;
    } else {
      shm_readers_.emplace(from, QzmShmReaderEntry{now, 0});
      qzm_log(QzmLogLevel::Info, "[QZM] SHM receiver: " + from.full_text());
    }
    return;
  }

  shm_readers_.erase(from);
  uint64_t offered = len >= 20 ? qzm_get64(data + 12) : 0;
  std::unique_lock lock(state_->map_mu);
  auto it = state_->receivers.find(from);
  if (it != state_->receivers.end()) {
    QzmReceiverEntry& e = it->second;
    e.last_seen = now;
    if (!e.validated) {
      if (offered != 0 && offered == e.token) {
        e.validated = true;
        qzm_log(QzmLogLevel::Info, "[QZM] receiver validated: " + from.full_text());
      } else {
        // Copied before the unlock, because e refers into the map and may be used only under
        // map_mu. The lock is not held while sending.
        uint64_t token = e.token;
        lock.unlock();
        send_ctrl(build_challenge_packet(state_->stream_id, token), from);
        return;
      }
    }
    lock.unlock();
    // Only a Hello is answered with the stream description; a HelloAudio just keeps the entry
    // alive.
    if (is_hello) send_ctrl(state_->stream_info, from);
    return;
  }
  // Pending entries count towards the cap as well.
  if (state_->receivers.size() >= kQzmMaxReceivers) {
    lock.unlock();
    qzm_log(QzmLogLevel::Warn,
            "[QZM] receiver cap (" + std::to_string(kQzmMaxReceivers) + ") reached; ignoring " + from.full_text());
    return;
  }
  QzmReceiverEntry e;
  e.last_seen = now;
  e.admitted = now;
  e.addr = from;
  e.token = qzm_new_token();
  e.latency_us = 0;
  e.validated = false;
  uint64_t token = e.token;
  state_->receivers.emplace(from, e);
  lock.unlock();
  qzm_log(QzmLogLevel::Info, "[QZM] new receiver (pending validation): " + from.full_text());
  send_ctrl(build_challenge_packet(state_->stream_id, token), from);
}

void QzmControlLoop::handle_text(const uint8_t* data, size_t len, const QzmPeerAddr& from) {
  // Texts only from peers that proved themselves: validated UDP receivers
  // and (local) shared-memory readers.
  bool known = shm_readers_.count(from) != 0;
  if (!known) {
    std::lock_guard lock(state_->map_mu);
    auto it = state_->receivers.find(from);
    known = it != state_->receivers.end() && it->second.validated;
  }
  if (!known) return;
  if (len < 13) return;
  size_t n = data[12];
  // Byte 12 holds the text's length and the text starts at 13, so a length of 5 needs at least 18
  // bytes.
  if (len < 13 + n) return;
  std::string text = qzm_utf8_lossy({data + 13, n});
  std::lock_guard lock(state_->text_mu);
  // When the queue is full the new text is dropped and the waiting ones stay.
  if (state_->texts.size() >= kQzmMaxTexts) return;
  state_->texts.push_back(QzmReceiverText{from.full_text(), std::move(text)});
}

void QzmControlLoop::handle_echo(const uint8_t* data, size_t len, const QzmPeerAddr& from) {
  if (len < 20) return;
  uint64_t ts = qzm_get64(data + 12);
  uint64_t now = qzm_wall_clock_ns();
  // Microseconds since the echoed wall-clock time in nanoseconds; a time ahead of the clock, as
  // after the clock was set back, counts as 0.
  uint32_t sample = (now == 0 || ts > now) ? 0 : uint32_t((now - ts) / 1000);
  auto it = shm_readers_.find(from);
  if (it != shm_readers_.end()) {
    uint32_t& l = it->second.latency_us;
    // A running mean in which the new sample weighs one eighth: 800 and a sample of 1600 give
    // (5600 + 1600) / 8 = 900. Zero stands for no value yet, so the first sample is taken whole.
    l = l == 0 ? sample : uint32_t((7ULL * l + sample) / 8);
    return;
  }
  std::lock_guard lock(state_->map_mu);
  auto rit = state_->receivers.find(from);
  if (rit == state_->receivers.end()) return;
  uint32_t& l = rit->second.latency_us;
  // Over UDP the sample covers the way there and back, so half of it is used: a first echo after
  // 3000 gives 1500.
  l = l == 0 ? sample / 2 : uint32_t((7ULL * l + sample / 2) / 8);
}

void QzmControlLoop::publish() {
  std::vector<QzmReceiverInfo> list;
  auto info_for = [](uint32_t us, QzmTransport t, std::optional<std::string> addr) {
    QzmReceiverInfo i;
    i.addr = std::move(addr);
    i.has_latency = us != 0;
    // Rounds to the nearest millisecond but never down to 0 for a measured value: 1500 gives 2,
    // and 300 gives 1.
    i.latency_ms = i.has_latency ? std::max<uint32_t>(1, uint32_t((uint64_t(us) + 500) / 1000)) : 0;
    i.transport = t;
    return i;
  };
  {
    std::lock_guard lock(state_->map_mu);
    uint32_t count = 0, max_lat = 0;
    for (const auto& [addr, e] : state_->receivers) {
      // Pending receivers stay out of the count, the maximum and the list.
      if (!e.validated) continue;
      ++count;
      max_lat = std::max(max_lat, e.latency_us);
      list.push_back(info_for(e.latency_us, QzmTransport::Udp, e.addr.ip_text()));
    }
    state_->udp_count.store(count);
    state_->udp_latency.store(max_lat);
  }
  uint32_t max_shm = 0;
  for (const auto& [addr, r] : shm_readers_) {
    max_shm = std::max(max_shm, r.latency_us);
    list.push_back(info_for(r.latency_us, QzmTransport::Shm, std::nullopt));
  }
  state_->shm_count.store(uint32_t(shm_readers_.size()));
  state_->shm_latency.store(max_shm);
  // The list was built beforehand, so readers of published wait only for the move.
  std::lock_guard lock(state_->list_mu);
  state_->published = std::move(list);
}

}  // namespace ruze::qzm
