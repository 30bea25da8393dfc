#include "qzm/qzm_shm.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qzm/qzm_packets.h"

namespace ruze::qzm {
namespace {

// The ring's clock: as the wall clock, but 1 before 1970 so that 0 keeps
// meaning "never written".
uint64_t ring_now_ns() {
  uint64_t ns = qzm_wall_clock_ns();
  return ns == 0 ? 1 : ns;
}

void store_release32(uint8_t* p, uint32_t v) {
  uint32_t le = 0;
  qzm_put32(reinterpret_cast<uint8_t*>(&le), v);
  __atomic_store_n(reinterpret_cast<uint32_t*>(p), le, __ATOMIC_RELEASE);
}

// Whether the ring's name still refers to the object open at fd (a later producer that made a
// new object under the name keeps its own).
bool name_is_ours(const std::string& shm_name, int fd) {
  struct stat mine {}, current {};
  int cur = shm_open(shm_name.c_str(), O_RDONLY, 0);
  bool ours = cur >= 0 && fstat(fd, &mine) == 0 && fstat(cur, &current) == 0 && mine.st_ino == current.st_ino &&
              mine.st_dev == current.st_dev;
  if (cur >= 0) ::close(cur);
  return ours;
}

// The rings that producers of this process hold, by their descriptor: an entry goes before its
// producer closes the descriptor, under the lock.
struct LiveRing {
  std::string shm_name, sem_name;
  int fd;
};
std::mutex& live_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: used up to the last exit handler
  return *m;
}
std::vector<LiveRing>& live_rings() {
  static auto* v = new std::vector<LiveRing>;
  return *v;
}

void add_live_ring(const std::string& shm_name, const std::string& sem_name, int fd) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(qzm_shm_unlink_live_rings); });
  std::lock_guard lock(live_mutex());
  live_rings().push_back({shm_name, sem_name, fd});
}

// Under live_mutex().
void remove_live_ring(int fd) {
  auto& v = live_rings();
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it->fd == fd) {
      v.erase(it);
      return;
    }
}

}  // namespace

void qzm_shm_unlink_live_rings() {
  std::lock_guard lock(live_mutex());
  for (const LiveRing& r : live_rings())
    if (name_is_ours(r.shm_name, r.fd)) {
      shm_unlink(r.shm_name.c_str());
      sem_unlink(r.sem_name.c_str());
    }
}

uint64_t qzm_fnv1a64(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string qzm_shm_name(std::string_view sender_name) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "/qzm-%016llx", static_cast<unsigned long long>(qzm_fnv1a64(sender_name)));
  return buf;
}

std::string qzm_shm_sem_name(std::string_view sender_name) { return qzm_shm_name(sender_name) + "-sem"; }

std::unique_ptr<QzmShmProducer> QzmShmProducer::open(std::string_view name, uint32_t width, uint32_t height,
                                                     uint32_t fps_num, uint32_t fps_den, uint8_t audio_only) {
  std::string shm_name = qzm_shm_name(name);
  std::string sem_name = qzm_shm_sem_name(name);
  uint64_t slot_size = uint64_t(width) * uint64_t(height) * 3 / 2;
  if (slot_size > UINT32_MAX) {
    std::fprintf(stderr, "[QZM-SHM] slot size %llu too large for '%s'\n",
                 static_cast<unsigned long long>(slot_size), shm_name.c_str());
    return nullptr;
  }
  uint64_t map_size = kQzmShmHeaderSize + uint64_t(kQzmShmSlots) * (kQzmShmSlotHeaderSize + slot_size);

  int fd = shm_open(shm_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  bool existed = false;
  if (fd < 0 && errno == EEXIST) {
    existed = true;
    fd = shm_open(shm_name.c_str(), O_RDWR, 0600);
  }
  if (fd < 0) {
    std::fprintf(stderr, "[QZM-SHM] CreateFileMapping '%s' failed: %d\n", shm_name.c_str(), errno);
    return nullptr;
  }

  // Every producer holds an exclusive lock on its object for as long as it lives; the kernel
  // drops it when the process ends. A lock we can take means that no producer process holds the
  // ring, even when its heartbeat is fresh (a crash and restart within the live age).
  const bool producer_gone = flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (existed) {
    struct stat st {};
    if (fstat(fd, &st) != 0) st.st_size = 0;
    bool live = false;
    if (uint64_t(st.st_size) >= kQzmShmHeaderSize) {
      void* h = mmap(nullptr, kQzmShmHeaderSize, PROT_READ, MAP_SHARED, fd, 0);
      if (h != MAP_FAILED) {
        auto* hb = static_cast<const uint8_t*>(h);
        uint64_t heartbeat = qzm_get64(hb + 40);
        if (qzm_get32(hb) == kQzmShmMagic && qzm_get32(hb + 4) == kQzmShmVersion && heartbeat != 0) {
          uint64_t now = ring_now_ns();
          uint64_t age = now > heartbeat ? now - heartbeat : 0;
          live = !producer_gone && age <= kQzmShmLiveAgeNs;
        }
        munmap(h, kQzmShmHeaderSize);
      }
    }
    if (live) {
      std::fprintf(stderr, "[QZM-SHM] '%s' already has a live producer\n", shm_name.c_str());
      ::close(fd);
      return nullptr;
    }
    std::fprintf(stderr, "[QZM-SHM] '%s' stale mapping found, reinitializing\n", shm_name.c_str());
    if (uint64_t(st.st_size) < map_size) {
      // Too small for this frame size (a reader may still map the old one):
      // make a new object under the name instead of writing past its end.
      ::close(fd);
      shm_unlink(shm_name.c_str());
      fd = shm_open(shm_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      if (fd < 0) {
        std::fprintf(stderr, "[QZM-SHM] CreateFileMapping '%s' failed: %d\n", shm_name.c_str(), errno);
        return nullptr;
      }
      flock(fd, LOCK_EX | LOCK_NB);
      existed = false;
    }
  }
  if (!existed && ftruncate(fd, off_t(map_size)) != 0) {
    std::fprintf(stderr, "[QZM-SHM] CreateFileMapping '%s' failed: %d\n", shm_name.c_str(), errno);
    ::close(fd);
    shm_unlink(shm_name.c_str());
    return nullptr;
  }

  void* view = mmap(nullptr, size_t(map_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    std::fprintf(stderr, "[QZM-SHM] MapViewOfFile failed: %d\n", errno);
    ::close(fd);
    return nullptr;
  }

  sem_t* sem = sem_open(sem_name.c_str(), O_CREAT, 0600, 0);
  if (sem == SEM_FAILED) {
    std::fprintf(stderr, "[QZM-SHM] CreateSemaphore failed: %d\n", errno);
    munmap(view, size_t(map_size));
    ::close(fd);
    return nullptr;
  }

  auto* h = static_cast<uint8_t*>(view);
  // Every page of the ring is made now, on the thread that opens it: else the first write of each
  // slot (the first 16 frames after the start) faults its pages in on the thread that sends the
  // frame, about 340 faults a 720p frame.
  qzm_touch_pages(h, size_t(map_size));
  std::memset(h + 25, 0, kQzmShmHeaderSize - 25);
  qzm_put32(h, kQzmShmMagic);
  qzm_put32(h + 4, kQzmShmVersion);
  qzm_put16(h + 8, uint16_t(width));
  qzm_put16(h + 10, uint16_t(height));
  qzm_put32(h + 12, fps_num);
  qzm_put32(h + 16, fps_den);
  h[20] = 1;
  h[21] = audio_only;
  qzm_put16(h + 22, 48000);
  h[24] = 2;
  qzm_put32(h + 28, uint32_t(slot_size));
  auto cut = qzm_utf8_prefix(name, 63);
  std::memcpy(h + 48, cut.data(), cut.size());
  qzm_put64(h + 40, ring_now_ns());
  __atomic_store_n(h + 25, uint8_t(1), __ATOMIC_RELEASE);

  std::fprintf(stderr, "[QZM-SHM] opened '%s', %llu bytes, %u slots x %llu bytes\n", shm_name.c_str(),
               static_cast<unsigned long long>(map_size), kQzmShmSlots,
               static_cast<unsigned long long>(slot_size));

  std::unique_ptr<QzmShmProducer> p(new QzmShmProducer());
  p->base_ = h;
  p->map_size_ = map_size;
  p->slot_size_ = slot_size;
  p->fd_ = fd;
  p->sem_ = sem;
  p->shm_name_ = std::move(shm_name);
  p->sem_name_ = std::move(sem_name);
  add_live_ring(p->shm_name_, p->sem_name_, fd);
  return p;
}

void QzmShmProducer::write_slot(std::span<const uint8_t> payload, uint64_t timestamp_ns, uint8_t kind) {
  if (payload.size() > slot_size_) {
    std::fprintf(stderr, "[QZM-SHM] frame too large: %zu > %llu\n", payload.size(),
                 static_cast<unsigned long long>(slot_size_));
    return;
  }
  uint32_t index = write_counter_ % kQzmShmSlots;
  uint8_t* slot = base_ + kQzmShmHeaderSize + uint64_t(index) * (kQzmShmSlotHeaderSize + slot_size_);
  qzm_put64(slot, timestamp_ns);
  qzm_put32(slot + 8, seq_counter_);
  qzm_put32(slot + 12, uint32_t(payload.size()));
  slot[16] = kind;
  std::memset(slot + 17, 0, 7);
  qzm_put64(slot + 24, ring_now_ns());
  if (!payload.empty()) std::memcpy(slot + kQzmShmSlotHeaderSize, payload.data(), payload.size());
  qzm_put64(base_ + 40, ring_now_ns());
  ++write_counter_;
  // Published last, with release order: a reader that sees the new count finds the slot complete.
  store_release32(base_ + 32, write_counter_);
  sem_post(sem_);
  ++seq_counter_;
}

void QzmShmProducer::mark_active() { __atomic_store_n(base_ + 26, uint8_t(0), __ATOMIC_RELEASE); }

void QzmShmProducer::heartbeat() { qzm_put64(base_ + 40, ring_now_ns()); }

void QzmShmProducer::mark_ended() {
  __atomic_store_n(base_ + 26, uint8_t(1), __ATOMIC_RELEASE);
  sem_post(sem_);
}

QzmShmProducer::~QzmShmProducer() {
  __atomic_store_n(base_ + 26, uint8_t(1), __ATOMIC_RELEASE);
  qzm_put64(base_ + 40, 1);
  sem_post(sem_);
  munmap(base_, size_t(map_size_));
  sem_close(sem_);
  // Readers that still map the ring keep it; the names are freed so that the
  // next producer of this name starts from a fresh object of its own size.
  // Only while the name still refers to this object: a later producer that
  // made a new object under the name keeps it.
  std::lock_guard lock(live_mutex());
  remove_live_ring(fd_);
  bool ours = name_is_ours(shm_name_, fd_);
  ::close(fd_);
  if (ours) {
    shm_unlink(shm_name_.c_str());
    sem_unlink(sem_name_.c_str());
  }
}

}  // namespace ruze::qzm
