#pragma once
// Producer side of the shared-memory ring that local readers map: a 128-byte
// header, 16 slots of one NV12 frame each, and a named counting semaphore
// posted once per written slot.
#include <semaphore.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ruze::qzm {

inline constexpr uint32_t kQzmShmMagic = 0x515A4D02;
inline constexpr uint32_t kQzmShmVersion = 2;
inline constexpr size_t kQzmShmHeaderSize = 128;
inline constexpr size_t kQzmShmSlotHeaderSize = 32;
inline constexpr uint32_t kQzmShmSlots = 16;
inline constexpr uint64_t kQzmShmLiveAgeNs = 5'000'000'000ULL;

// 64-bit FNV-1a over the bytes of `text`.
uint64_t qzm_fnv1a64(std::string_view text);
// POSIX name of the ring of a sender: "/qzm-" and the FNV-1a hash of the name
// as 16 lowercase hex digits.
std::string qzm_shm_name(std::string_view sender_name);
// Name of its semaphore: the ring name followed by "-sem".
std::string qzm_shm_sem_name(std::string_view sender_name);

// Unlinks the names of every ring (and its semaphore) that a producer of this process still
// holds, for an end that cannot wait for the producers: a process that leaves through _exit, or
// whose last producer is still being torn down on another thread when it exits (this also runs
// at exit). The rings stay mapped, by the producers and by their readers, until they let go.
void qzm_shm_unlink_live_rings();

class QzmShmProducer {
 public:
  // Opens (or takes over) the ring; nothing when another live producer holds
  // it or the system refuses. Failures are reported on stderr.
  static std::unique_ptr<QzmShmProducer> open(std::string_view name, uint32_t width, uint32_t height,
                                              uint32_t fps_num, uint32_t fps_den, uint8_t audio_only);
  ~QzmShmProducer();  // close_shm_producer
  QzmShmProducer(const QzmShmProducer&) = delete;
  QzmShmProducer& operator=(const QzmShmProducer&) = delete;

  void write_slot(std::span<const uint8_t> payload, uint64_t timestamp_ns, uint8_t kind);
  void mark_active();  // ended = 0
  void heartbeat();    // heartbeat_ns = now
  void mark_ended();   // ended = 1, one semaphore post

  uint64_t slot_size() const { return slot_size_; }
  uint64_t mapping_size() const { return map_size_; }
  const std::string& shm_name() const { return shm_name_; }

 private:
  QzmShmProducer() = default;
  uint8_t* base_ = nullptr;
  uint64_t map_size_ = 0;
  uint64_t slot_size_ = 0;
  int fd_ = -1;
  sem_t* sem_ = nullptr;
  uint32_t write_counter_ = 0;
  uint32_t seq_counter_ = 0;
  std::string shm_name_;
  std::string sem_name_;
};

}  // namespace ruze::qzm
