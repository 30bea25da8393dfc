/*
 * Turns datagrams into typed packets, rebuilds frames from them and reads the shared-memory ring,
 * taking fields from fixed byte offsets. The parser checks lengths, counts and reserved bytes
 * first, and Assembler relies on that when it indexes payloads. Assembler keeps unfinished frames
 * by sequence number; a packet of a later frame, or a flush, closes the older ones into `done` or
 * `lost`. Peer owns one UDP socket and needs its target set before it sends. RingReader stands
 * apart and must be opened with success before its other reads.
 */
#include "qzm_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <lz4.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace qzmpeer {
namespace {

// These readers go byte by byte, so they work at any alignment and on any host byte order.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
void put64(std::vector<uint8_t>& v, uint64_t x) {
  for (int i = 0; i < 8; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// Starts a packet from the receiver's side: 12 bytes with the flags in little-endian order and the
// last four, where the sender puts its stream id, left at zero.
std::vector<uint8_t> header(uint8_t type, uint16_t flags) {
  return {0x51, 0x5A, 0x4D, 0x01, type, 4, uint8_t(flags), uint8_t(flags >> 8), 0, 0, 0, 0};
}

bool zeros(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

uint64_t wall_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ULL + uint64_t(ts.tv_nsec);
}

Packet parse(const uint8_t* d, size_t n) {
  // The length test comes first, since every later check reads inside these 12 bytes. An empty
  // result is the monostate that callers take as malformed.
  if (n < 12 || d[0] != 0x51 || d[1] != 0x5A || d[2] != 0x4D || d[3] != 0x01) return {};
  if (d[5] != 4 || le16(d + 6) != 0) return {};
  uint32_t sid = le32(d + 8);
  switch (d[4]) {
    case 0x01: {
      if (n != 79) return {};
      const char* name = reinterpret_cast<const char*>(d + 14);
      size_t len = strnlen(name, 64);
      // A length of 64 means that no terminator was found. Everything after the text must be zero
      // too: "Studio A" has 8 characters, so 56 zero bytes must follow.
      if (len > 63 || !zeros(d + 14 + len, 64 - len)) return {};
      return Announce{sid, le16(d + 12), std::string(name, len), d[78]};
    }
    case 0x03:
      if (n != 32 || d[24] != 1 || d[25] != 1 || !zeros(d + 30, 2)) return {};
      return StreamInfo{sid, le16(d + 12), le16(d + 14), le32(d + 16), le32(d + 20), le16(d + 26), d[28], d[29]};
    case 0x04:
      if (n != 20 || le64(d + 12) == 0) return {};
      return Challenge{le64(d + 12)};
    case 0x10: {
      if (n < 48 || n > 48 + 1400 || !zeros(d + 37, 3)) return {};
      Video v{le64(d + 12), le32(d + 20), le32(d + 24), le32(d + 28), le16(d + 32), le16(d + 34), d[36],
              le64(d + 40), std::vector<uint8_t>(d + 48, d + n)};
      // Requiring index < count also rules out a count of 0, so that count - 1 below can't go
      // negative.
      if (v.lz4 > 1 || v.index >= v.count || v.payload.empty()) return {};
      if (v.index + 1 < v.count && v.payload.size() != 1400) return {};
      // `aux` is the size of the compressed block when LZ4 is used, and `frame_len` is always the
      // size after decoding.
      uint64_t sent = v.lz4 ? v.aux : v.frame_len;
      // The count must be exactly the bytes sent divided by 1400, rounded up. For 1401 bytes only
      // 2 passes: 1 x 1400 is too little, and with 3 the first two packets would already hold
      // everything.
      if (uint64_t(v.count) * 1400 < sent || uint64_t(v.count - 1) * 1400 >= sent) return {};
      return v;
    }
    case 0x11: {
      if (n < 36 || (n - 36) % 4 != 0 || (n - 36) / 4 > 344 || d[26] != 2 || d[27] != 0) return {};
      size_t count = (n - 36) / 4;
      if (le16(d + 24) != count / 2) return {};
      Audio a{le64(d + 12), le32(d + 20), le16(d + 24), d[26], le64(d + 28), std::vector<float>(count)};
      for (size_t i = 0; i < count; ++i) {
        uint32_t bits = le32(d + 36 + 4 * i);
        std::memcpy(&a.samples[i], &bits, 4);
      }
      return a;
    }
    case 0x12: {
      if (n != 1432 || d[27] != 0 || !zeros(d + 30, 2) || d[26] < 2) return {};
      Parity p{le64(d + 12), le32(d + 20), le16(d + 24), d[26], le16(d + 28), std::vector<uint8_t>(d + 32, d + n)};
      // A group must begin inside the frame. With 5 packets in groups of 2, group 2 begins at
      // packet 4 and passes, while group 3 would begin at 6.
      if (p.data_count == 0 || uint32_t(p.group) * p.fec_n >= p.data_count) return {};
      return p;
    }
    case 0xFF:
      if (n != 12) return {};
      return StreamEnd{};
    default:
      return {};
  }
}

// ---- Assembler ---------------------------------------------------------------

void Assembler::advance(uint32_t seq) {
  // The map is ordered, so older frames finish in sequence order. Each entry is taken out of the
  // map before it is finished.
  while (!pending_.empty() && pending_.begin()->first < seq) {
    auto node = pending_.extract(pending_.begin());
    finish(node.key(), node.mapped());
  }
}

void Assembler::add(const Video& v) {
  advance(v.frame_seq);
  Pending& p = pending_[v.frame_seq];
  // Parity may arrive first and create the entry, so the empty payload list, not a new entry,
  // marks the first video packet. The parser guarantees a count of at least 1, so this runs once
  // per entry.
  if (p.payloads.empty()) {
    p.ts = v.timestamp_ns;
    p.frame_len = v.frame_len;
    p.aux = v.aux;
    p.count = v.count;
    p.lz4 = v.lz4;
    p.payloads.resize(v.count);
  }
  // Packets of one frame must agree on these fields. One that differs spoils the whole frame,
  // which then ends in `lost`.
  if (v.count != p.count || v.frame_len != p.frame_len || v.lz4 != p.lz4 || v.aux != p.aux) {
    p.bad = true;
    return;
  }
  p.payloads[v.index] = v.payload;
}

void Assembler::add(const Parity& par) {
  advance(par.frame_seq);
  Pending& p = pending_[par.frame_seq];
  // The first parity packet of a group is kept; a duplicate changes nothing.
  p.parity.emplace(par.group, par);
}

void Assembler::flush() {
  while (!pending_.empty()) {
    auto node = pending_.extract(pending_.begin());
    finish(node.key(), node.mapped());
  }
}

// Closes one frame: fills gaps from parity, joins the payloads, then decodes them if needed. The
// frame ends up either in `done` or in `lost`.
void Assembler::finish(uint32_t seq, Pending& p) {
  if (p.bad || p.payloads.empty()) {
    lost.push_back(seq);
    return;
  }
  uint64_t sent = p.lz4 ? p.aux : p.frame_len;
  // Far larger than any picture this link carries (a 4K NV12 frame is 12 MiB).
  if (p.frame_len > (64u << 20)) {
    lost.push_back(seq);
    return;
  }
  for (auto& [g, par] : p.parity) {
    if (par.data_count != p.count) continue;
    size_t first = size_t(g) * par.fec_n;
    size_t last = std::min<size_t>(first + par.fec_n, p.count);
    size_t missing = SIZE_MAX;
    int gaps = 0;
    for (size_t i = first; i < last; ++i)
      if (!p.payloads[i]) {
        missing = i;
        ++gaps;
      }
    // XOR can restore exactly one missing packet. With no gap there is nothing to do, and with two
    // the group stays incomplete.
    if (gaps != 1) continue;
    std::vector<uint8_t> block = par.block;
    for (size_t i = first; i < last; ++i) {
      if (i == missing) continue;
      // Removing every present payload from the parity leaves the missing one. Shorter payloads
      // touch only their own length, as if padded with zeros.
      for (size_t k = 0; k < p.payloads[i]->size(); ++k) block[k] ^= (*p.payloads[i])[k];
    }
    // The parity block is always 1400 bytes, so the padding must be cut off a restored last
    // packet: of 6000 bytes in 5 packets it keeps 6000 - 5600 = 400.
    size_t len = missing + 1 < p.count ? 1400 : size_t(sent - uint64_t(p.count - 1) * 1400);
    block.resize(len);
    p.payloads[missing] = std::move(block);
    ++recovered_packets;
  }
  std::vector<uint8_t> bytes;
  for (auto& pl : p.payloads) {
    if (!pl) {
      lost.push_back(seq);
      return;
    }
    bytes.insert(bytes.end(), pl->begin(), pl->end());
  }
  if (bytes.size() != sent) {
    lost.push_back(seq);
    return;
  }
  Frame f{seq, p.ts, uint8_t(p.lz4 ? 0 : p.aux), {}};
  if (p.lz4) {
    f.bytes.resize(p.frame_len);
    int r = LZ4_decompress_safe(reinterpret_cast<const char*>(bytes.data()), reinterpret_cast<char*>(f.bytes.data()),
                                int(bytes.size()), int(f.bytes.size()));
    // A negative result is a decoding error, and a smaller size than announced is refused as well.
    if (r != int(p.frame_len)) {
      lost.push_back(seq);
      return;
    }
  } else {
    f.bytes = std::move(bytes);
  }
  done.push_back(std::move(f));
}

// ---- Peer --------------------------------------------------------------------

Peer::Peer(const char* ip, int rcvbuf) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) {
    // SO_RCVBUFFORCE can exceed the system limit but needs CAP_NET_ADMIN; without it the plain
    // option applies, capped at that limit.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  // The socket was bound to port 0, so the kernel chose the port and it has to be asked for.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Peer::~Peer() { ::close(fd_); }

void Peer::set_target(uint16_t ctrl_port, const char* ip) {
  target_.sin_family = AF_INET;
  target_.sin_port = htons(ctrl_port);
  inet_pton(AF_INET, ip, &target_.sin_addr);
}

void Peer::send_raw(const std::vector<uint8_t>& b) const {
  ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
}

void Peer::hello(uint8_t type, uint16_t flags, std::optional<uint64_t> token) const {
  auto h = header(type, flags);
  if (token) put64(h, *token);
  send_raw(h);
}

void Peer::text(const std::vector<uint8_t>& utf8) const {
  auto h = header(0x31, 0);
  h.push_back(uint8_t(utf8.size()));
  h.insert(h.end(), utf8.begin(), utf8.end());
  send_raw(h);
}

void Peer::echo(uint64_t send_time_ns) const {
  auto h = header(0x32, 0);
  put64(h, send_time_ns);
  send_raw(h);
}

std::optional<std::vector<uint8_t>> Peer::recv(std::chrono::milliseconds timeout, uint16_t* from_port) {
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, int(timeout.count())) <= 0) return std::nullopt;
  // Larger than the biggest datagram that parses, 48 + 1400 = 1448 bytes, so an oversized one up
  // to 2048 still shows its real length to the parser.
  std::vector<uint8_t> buf(2048);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  if (from_port) *from_port = ntohs(from.sin_port);
  buf.resize(size_t(n));
  return buf;
}

// The timeout applies to each of the two waits, so the call can take twice as long. Other packets
// that arrive meanwhile are dropped by wait_for.
std::optional<StreamInfo> Peer::handshake(std::chrono::milliseconds timeout) {
  hello();
  auto c = wait_for<Challenge>(timeout);
  if (!c) return std::nullopt;
  hello(0x02, 0, c->token);
  return wait_for<StreamInfo>(timeout);
}

// ---- RingReader ----------------------------------------------------------------

RingReader::~RingReader() {
  // Each part is released only if it was obtained, so this also cleans up after an open that got
  // halfway.
  if (base_) munmap(const_cast<uint8_t*>(base_), size_);
  if (sem_) sem_close(sem_);
}

bool RingReader::open(const std::string& shm_name, const std::string& sem_name) {
  int fd = shm_open(shm_name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  struct stat st {};
  fstat(fd, &st);
  size_ = size_t(st.st_size);
  // The ring's header takes 128 bytes, and a smaller object is refused so that reads of it stay
  // inside the mapping. The mapping outlives the descriptor closed next.
  void* v = size_ >= 128 ? mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (v == MAP_FAILED) return false;
  base_ = static_cast<const uint8_t*>(v);
  sem_ = sem_open(sem_name.c_str(), 0);
  // sem_open reports failure with SEM_FAILED, not null. It is reset to null so that the destructor
  // doesn't close it.
  return sem_ != SEM_FAILED || (sem_ = nullptr, false);
}

uint32_t RingReader::write_count() const {
  // Acquire order keeps later slot reads from moving ahead of this load.
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(base_ + 32), __ATOMIC_ACQUIRE);
}
uint32_t RingReader::slot_size() const { return le32(base_ + 28); }

RingReader::Slot RingReader::slot(uint32_t index) const {
  // The ring has 16 slots, each a 32-byte head and its payload area, so a running count can be
  // passed in. With a slot size of 1000, index 17 means slot 1, at 128 + 1032 = 1160.
  const uint8_t* s = base_ + 128 + size_t(index % 16) * (32 + size_t(slot_size()));
  Slot r{le64(s), le32(s + 8), le32(s + 12), s[16], le64(s + 24), {}};
  // The copy is limited to the slot, while `len` in the result keeps the value that was stored.
  uint32_t len = std::min(r.len, slot_size());
  r.payload.assign(s + 32, s + 32 + len);
  return r;
}

bool RingReader::wait(std::chrono::milliseconds timeout) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // sem_timedwait takes an absolute wall-clock time with nanoseconds below one second, so the sum
  // must carry: 900,000,000 ns plus 200 ms becomes one more second and 100,000,000 ns.
  uint64_t ns = uint64_t(ts.tv_nsec) + uint64_t(timeout.count()) * 1'000'000ULL;
  ts.tv_sec += time_t(ns / 1'000'000'000ULL);
  ts.tv_nsec = long(ns % 1'000'000'000ULL);
  while (sem_timedwait(sem_, &ts) != 0) {
    // A signal only restarts the wait. The deadline is absolute, so this doesn't lengthen it.
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace qzmpeer
