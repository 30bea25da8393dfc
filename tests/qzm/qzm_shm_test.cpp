// The shared-memory ring: names, layout, the live-producer rule, and a
// reader in this process following a sender in another.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "qzm/qzm_packets.h"
#include "qzm/qzm_sender.h"
#include "qzm/qzm_shm.h"
#include "qzm_pattern.h"
#include "qzm_peer.h"
#include "qzm_test_util.h"

// Opens producers and senders under unique names and looks at the shared memory they leave through
// a second mapping, qzmpeer::RingReader, or through raw header offsets. The usual flow is that
// Names derives both object names, a producer opens the ring and writes slots, and the reader
// checks the write count, the slots and the semaphore posts. Header byte 26 is 1 once the stream
// has ended, and the 64-bit heartbeat at offset 40 becomes 1 on an orderly close. A reader has to
// open a ring before it is closed: the name goes then, while an existing mapping stays readable.
extern char** environ;

using namespace ruze;
using namespace std::chrono_literals;
using qzmtest_util::make_sender;
using qzmtest_util::unique_name;

namespace {

// Declared ahead of the producer in each test, so it is destroyed after it. A name that is already
// gone only makes the unlink return an error, which is ignored.
struct Names {
  std::string shm, sem;
  explicit Names(const std::string& n) : shm(qzm::qzm_shm_name(n)), sem(qzm::qzm_shm_sem_name(n)) {}
  ~Names() {
    shm_unlink(shm.c_str());
    sem_unlink(sem.c_str());
  }
};

// Makes a ring object by hand, as a crashed or older producer would leave it.
void make_object(const std::string& shm, size_t size, uint32_t magic, uint32_t version, uint64_t heartbeat) {
  // O_TRUNC empties an existing object and ftruncate grows it again with zeros, so header fields
  // not written below read as zero.
  int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
  auto* p = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  qzm::qzm_put32(p, magic);
  qzm::qzm_put32(p + 4, version);
  // This field ends at byte 48, so size must be at least 48 for it to lie inside the object.
  qzm::qzm_put64(p + 40, heartbeat);
  munmap(p, size);
  close(fd);
}

// A result of 0 also stands for a name that cannot be opened; the tests use it to show that a
// ring's name is gone.
size_t object_size(const std::string& shm) {
  int fd = shm_open(shm.c_str(), O_RDONLY, 0);
  if (fd < 0) return 0;
  struct stat st {};
  fstat(fd, &st);
  close(fd);
  return size_t(st.st_size);
}

}  // namespace

// The literals pin the derivation: a change to it would leave readers looking for a ring under the
// old name.
TEST(QzmShm, NamesFromTheSenderName) {
  EXPECT_EQ(qzm::qzm_shm_name(""), "/qzm-cbf29ce484222325");
  EXPECT_EQ(qzm::qzm_shm_name("a"), "/qzm-af63dc4c8601ec8c");
  EXPECT_EQ(qzm::qzm_shm_sem_name("a"), "/qzm-af63dc4c8601ec8c-sem");
  // Any sender name, slashes included, gives a valid POSIX name.
  EXPECT_EQ(qzm::qzm_shm_name("Studio/Left").find('/', 1), std::string::npos);
}

TEST(QzmShm, HeaderSlotsAndWrapAround) {
  std::string name = unique_name("ring");
  Names n(name);
  auto prod = qzm::QzmShmProducer::open(name, 128, 96, 30, 1, 1);
  ASSERT_TRUE(prod);
  // One NV12 picture fills a slot: 128 * 96 * 3 / 2 = 18,432 bytes, so the mapping is 16 * 18,432
  // + 640 = 295,552 bytes.
  EXPECT_EQ(prod->slot_size(), 128u * 96 * 3 / 2);
  EXPECT_EQ(prod->mapping_size(), 16 * prod->slot_size() + 640);
  qzmpeer::RingReader r;
  ASSERT_TRUE(r.open(n.shm, n.sem));
  const uint8_t* h = r.header();
  // Compared byte by byte rather than through qzm_get32, which fixes the byte order in memory too.
  EXPECT_EQ(std::vector<uint8_t>(h, h + 4), (std::vector<uint8_t>{0x02, 0x4D, 0x5A, 0x51}));
  EXPECT_EQ(qzm::qzm_get32(h + 4), 2u);
  EXPECT_EQ(qzm::qzm_get16(h + 8), 128);
  EXPECT_EQ(qzm::qzm_get16(h + 10), 96);
  EXPECT_EQ(qzm::qzm_get32(h + 12), 30u);
  EXPECT_EQ(qzm::qzm_get32(h + 16), 1u);
  EXPECT_EQ(h[20], 1);
  EXPECT_EQ(h[21], 1);
  EXPECT_EQ(qzm::qzm_get16(h + 22), 48000);
  EXPECT_EQ(h[24], 2);
  EXPECT_EQ(h[25], 1);
  EXPECT_EQ(h[26], 0);
  EXPECT_EQ(qzm::qzm_get32(h + 28), prod->slot_size());
  EXPECT_EQ(r.write_count(), 0u);
  // Must be above 1, since 1 is what an orderly close leaves here.
  EXPECT_GT(qzm::qzm_get64(h + 40), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 48)), name);

  // Sequence numbers 0 to 15 fill the sixteen slots; the audio write after them gets 16 and lands
  // in slot 16 % 16 = 0, while slot 5 keeps its first frame.
  for (uint32_t i = 0; i < 16; ++i) prod->write_slot(qzmtest::nv12_pattern(128, 96, i), 1000 + i, 1);
  std::vector<float> audio(3200, 0.5f);
  prod->write_slot({reinterpret_cast<const uint8_t*>(audio.data()), audio.size() * 4}, 77, 0);
  EXPECT_EQ(r.write_count(), 17u);
  auto s0 = r.slot(0);
  EXPECT_EQ(s0.seq, 16u);
  EXPECT_EQ(s0.kind, 0);
  EXPECT_EQ(s0.len, 12800u);
  EXPECT_EQ(s0.timestamp_ns, 77u);
  auto s5 = r.slot(5);
  EXPECT_EQ(s5.seq, 5u);
  EXPECT_EQ(s5.kind, 1);
  EXPECT_EQ(s5.timestamp_ns, 1005u);
  EXPECT_EQ(s5.payload, qzmtest::nv12_pattern(128, 96, 5));
  // Every write posts once, including the one that overwrote a slot. Draining to zero also matters
  // further down, where a post is expected after mark_ended.
  int posts = 0;
  while (r.wait(0ms)) ++posts;
  EXPECT_EQ(posts, 17);

  // A frame one byte larger than a slot is refused and moves nothing.
  prod->write_slot(std::vector<uint8_t>(prod->slot_size() + 1), 1, 1);
  EXPECT_EQ(r.write_count(), 17u);

  prod->mark_ended();
  EXPECT_EQ(h[26], 1);
  EXPECT_TRUE(r.wait(0ms));
  prod->mark_active();
  EXPECT_EQ(h[26], 0);

  prod.reset();  // closed in order
  // The reader's mapping outlives both the producer and the name, so the final header values can
  // still be read.
  EXPECT_EQ(h[26], 1);
  EXPECT_EQ(qzm::qzm_get64(h + 40), 1u);
  EXPECT_TRUE(r.wait(0ms));
  EXPECT_EQ(object_size(n.shm), 0u) << "a closed ring frees its name";
}

TEST(QzmShm, LiveProducerRule) {
  std::string name = unique_name("live");
  Names n(name);
  auto first = qzm::QzmShmProducer::open(name, 32, 32, 30, 1, 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(qzm::QzmShmProducer::open(name, 32, 32, 30, 1, 0)) << "the first one is live";
  first.reset();
  // The temporary producer is destroyed at the end of this statement, which closes the ring again
  // before the table below.
  EXPECT_TRUE(qzm::QzmShmProducer::open(name, 32, 32, 30, 1, 0)) << "a closed ring is taken over";

  uint64_t full = 16 * (32 * 32 * 3 / 2) + 640;
  // Of these rows only the first two are refused: a full-sized ring with the right magic and
  // version, a held lock, and a heartbeat one second old or even an hour ahead. Failing one of
  // these conditions is enough for a takeover, so a held lock does not save a heartbeat six
  // seconds old.
  struct Case {
    const char* label;
    size_t size;
    uint32_t magic, version;
    uint64_t heartbeat;
    bool held;  // a producer process holds the object's lock
    bool taken;
  } cases[] = {
      {"fresh heartbeat", full, qzm::kQzmShmMagic, 2, qzm::qzm_wall_clock_ns() - 1'000'000'000ULL, true, false},
      {"heartbeat in the future", full, qzm::kQzmShmMagic, 2, qzm::qzm_wall_clock_ns() + 3'600'000'000'000ULL, true,
       false},
      {"fresh heartbeat, producer gone", full, qzm::kQzmShmMagic, 2,
       qzm::qzm_wall_clock_ns() - 1'000'000'000ULL, false, true},
      {"heartbeat too old", full, qzm::kQzmShmMagic, 2, qzm::qzm_wall_clock_ns() - 6'000'000'000ULL, true, true},
      {"heartbeat zero", full, qzm::kQzmShmMagic, 2, 0, true, true},
      {"other magic", full, 0x12345678, 2, qzm::qzm_wall_clock_ns(), true, true},
      {"other version", full, qzm::kQzmShmMagic, 1, qzm::qzm_wall_clock_ns(), true, true},
      {"too small and stale", 128, qzm::kQzmShmMagic, 2, 1, true, true},
      {"shorter than a header", 16, 0, 0, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    shm_unlink(n.shm.c_str());
    if (c.size >= 16) {
      int fd = shm_open(n.shm.c_str(), O_RDWR | O_CREAT, 0600);
      // Made at least 48 bytes long so that make_object can write the whole header; the 16-byte
      // row is cut down afterwards.
      ASSERT_EQ(ftruncate(fd, off_t(std::max<size_t>(c.size, 48))), 0);
      close(fd);
      make_object(n.shm, std::max<size_t>(c.size, 48), c.magic, c.version, c.heartbeat);
      if (c.size < 48) {
        int fd2 = shm_open(n.shm.c_str(), O_RDWR, 0600);
        ASSERT_EQ(ftruncate(fd2, off_t(c.size)), 0);
        close(fd2);
      }
    }
    int holder = -1;
    if (c.held) {
      // A flock belongs to the open file description, so this descriptor conflicts with the
      // producer's own one just as another process's would. It has to stay open until the attempt
      // below is over.
      holder = shm_open(n.shm.c_str(), O_RDWR, 0600);
      ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    auto p = qzm::QzmShmProducer::open(name, 32, 32, 30, 1, 0);
    if (holder >= 0) close(holder);
    EXPECT_EQ(bool(p), c.taken);
    if (p) {
      // The 128-byte row is the one at stake: writing slots through a mapping of 25,216 bytes over
      // so small an object would raise SIGBUS.
      EXPECT_GE(object_size(n.shm), full) << "never written past a smaller object's end";
      p->write_slot(std::vector<uint8_t>(32 * 32 * 3 / 2, 9), 1, 1);
      // Last slot: the end of the mapping.
      for (int i = 0; i < 15; ++i) p->write_slot(std::vector<uint8_t>(32 * 32 * 3 / 2, 9), 1, 1);
    }
  }
}

TEST(QzmShm, RingOfACrashedProducerIsTakenOverAtOnce) {
  std::string name = unique_name("crash");
  Names n(name);
  // The name is chosen before the fork, so parent and child mean the same ring.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Opens the ring and dies without closing it: the heartbeat stays fresh, the name stays.
    auto p = qzm::QzmShmProducer::open(name, 32, 32, 30, 1, 0);
    // _exit runs no destructors, so p never closes its ring. The exit code tells the parent
    // whether the ring was opened at all.
    _exit(p ? 0 : 1);
  }
  int status = 0;
  // Waiting first makes sure the child is dead and the kernel has released its locks.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(qzm::QzmShmProducer::open(name, 32, 32, 30, 1, 0)) << "a restart within seconds gets its ring back";
}

TEST(QzmShm, SenderUsesTheRingOnlyForRaw) {
  qzm::QzmSenderConfig cfg;
  cfg.name = unique_name("sender-ring");
  Names n(cfg.name);
  cfg.width = 64;
  cfg.height = 48;
  qzm::QzmSender raw = make_sender(cfg);
  EXPECT_TRUE(raw.shm_available());
  qzm::QzmSender twin = make_sender(cfg);
  EXPECT_FALSE(twin.shm_available()) << "a live producer keeps the ring";
  cfg.codec = 2;
  // A fresh name, so that the missing ring comes from the codec and not from raw still holding the
  // old one.
  cfg.name = unique_name("sender-ring");
  Names n2(cfg.name);
  qzm::QzmSender enc = make_sender(cfg);
  EXPECT_FALSE(enc.shm_available());
  // Without a ring these two calls must do nothing; the size check shows that they create no
  // object either.
  enc.write_shm_frame(1, std::vector<uint8_t>(10));
  enc.shm_heartbeat();
  EXPECT_EQ(object_size(n2.shm), 0u);

  qzmpeer::RingReader r;
  ASSERT_TRUE(r.open(n.shm, n.sem));
  raw.mark_shm_active();
  raw.send_audio(5, std::vector<float>{});
  raw.send_video_frame(6, qzmtest::nv12_pattern(64, 48, 1));
  raw.write_shm_frame(7, qzmtest::nv12_pattern(64, 48, 2));
  // Audio, send_video_frame and write_shm_frame each take one slot, even the empty audio, while
  // mark_shm_active takes none.
  EXPECT_EQ(r.write_count(), 3u);
  EXPECT_EQ(r.slot(0).len, 0u);
  EXPECT_EQ(r.slot(0).kind, 0);
  EXPECT_EQ(r.slot(2).payload, qzmtest::nv12_pattern(64, 48, 2));
  raw.end_qzm_stream();
  EXPECT_EQ(r.header()[26], 1);
}

TEST(QzmShm, RetiredSenderHandsItsRingToItsReplacement) {
  qzm::QzmSenderConfig cfg;
  cfg.name = unique_name("retire");
  Names n(cfg.name);
  cfg.width = 64;
  cfg.height = 48;
  qzm::QzmSender old = make_sender(cfg);
  ASSERT_TRUE(old.shm_available());
  qzmpeer::RingReader before;
  // Opened before the shutdown, since afterwards the name leads to no ring or to the
  // replacement's.
  ASSERT_TRUE(before.open(n.shm, n.sem));
  old.shutdown();
  EXPECT_FALSE(old.running());
  EXPECT_EQ(before.header()[26], 1) << "readers of the old ring see it ended";
  old.write_shm_frame(1, qzmtest::nv12_pattern(64, 48, 1));  // a late send goes nowhere
  old.shutdown();                                            // and a second retire is harmless

  // The old handle still exists (a clip's send thread may hold it), yet the replacement gets the ring.
  qzm::QzmSender fresh = make_sender(cfg);
  EXPECT_TRUE(fresh.shm_available());
  qzmpeer::RingReader after;
  ASSERT_TRUE(after.open(n.shm, n.sem));
  fresh.write_shm_frame(9, qzmtest::nv12_pattern(64, 48, 3));
  // The replacement's ring counts from zero: only its own frame is in it.
  EXPECT_EQ(after.write_count(), 1u);
  EXPECT_EQ(after.slot(0).payload, qzmtest::nv12_pattern(64, 48, 3));
}

TEST(QzmShm, RingReadBySecondProcess) {
  std::string name = unique_name("two-proc");
  Names n(name);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args = {QZM_TEST_SENDER, "--name", name, "--width", "128", "--height", "96",
                                   "--fps", "30", "--codec", "0", "--fec", "0", "--seconds", "20"};
  std::vector<char*> argv;
  // The pointers refer into args, which must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, QZM_TEST_SENDER, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end closed, fgets sees end of file if the sender dies before printing
  // its line, instead of blocking.
  close(out[1]);
  // Stops the sender on every way out of the test, failed assertions included.
  struct Child {
    pid_t pid;
    int status = -1;
    // Clearing pid makes a second call harmless: the destructor neither signals nor waits again,
    // and the first status is kept.
    int stop() {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
        pid = 0;
      }
      return status;
    }
    ~Child() { stop(); }
  } child{pid};
  FILE* f = fdopen(out[0], "r");
  char line[256] = {};
  // The ready line must come first, because the ring is opened by name right after it.
  ASSERT_TRUE(fgets(line, sizeof line, f));
  ASSERT_EQ(std::strncmp(line, "ready", 5), 0) << line;
  EXPECT_NE(std::strstr(line, "shm=1"), nullptr) << line;

  qzmpeer::RingReader r;
  ASSERT_TRUE(r.open(n.shm, n.sem));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.header() + 48)), name);
  int video = 0, audio = 0;
  uint32_t seen = r.write_count();
  std::optional<std::pair<uint32_t, uint64_t>> last;  // the last frame read and its timestamp
  auto end = std::chrono::steady_clock::now() + 15s;  // the sender runs for 20
  while ((video < 20 || audio < 20) && std::chrono::steady_clock::now() < end) {
    if (!r.wait(1000ms)) continue;
    uint32_t count = r.write_count();
    // A post only wakes the loop; the write count decides how far to read, so later posts may find
    // nothing new.
    for (; seen < count; ++seen) {
      auto s = r.slot(seen % 16);
      if (s.seq != seen) continue;  // overwritten meanwhile
      if (s.kind == 1) {
        // The program writes audio, then the frame, for every frame k, stamped k periods from its
        // start; one it could not send in time (a loaded machine) is stamped when it went, so
        // frames are never closer than a period and never ahead of their schedule.
        uint32_t k = s.seq / 2;
        // Audio k has sequence number 2k and frame k has 2k + 1, so number 7 is frame 3, stamped
        // no earlier than 99,999,999 ns.
        EXPECT_GE(s.timestamp_ns, uint64_t(k) * 33'333'333) << "frame " << k;
        if (last) {
          // Skipped frames widen the required gap: from frame 3 to frame 5 it is 66,666,666 ns.
          // The signed difference makes a stamp that runs backwards fail instead of wrapping to a
          // huge value.
          EXPECT_GE(int64_t(s.timestamp_ns - last->second), int64_t(k - last->first) * 33'333'333) << "frame " << k;
        }
        last = {k, s.timestamp_ns};
        EXPECT_TRUE(s.payload == qzmtest::nv12_pattern(128, 96, k)) << "frame " << k;
        ++video;
      } else {
        EXPECT_EQ(s.len, 3200u * 4);  // 33.3 ms of stereo
        ++audio;
      }
    }
  }
  EXPECT_GE(video, 20);
  EXPECT_GE(audio, 20);
  EXPECT_EQ(r.header()[26], 0) << "a clip is playing";
  // The sender has to handle SIGTERM and exit with 0; being killed by the signal would fail the
  // WIFEXITED check.
  int status = child.stop();
  fclose(f);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(r.header()[26], 1);
  EXPECT_EQ(qzm::qzm_get64(r.header() + 40), 1u) << "closed in order";
}
