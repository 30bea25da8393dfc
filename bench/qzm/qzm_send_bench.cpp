// Send throughput and loss: runs the real sender program at 1080p30 raw and
// attaches 1, 4 and 16 loopback receivers, with FEC off and FEC 4. Prints the
// sender's time per frame against the 33.3 ms budget and what each receiver got.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qzm_peer.h"

// Each row of the table comes from one run() call, which spawns the sender with its standard
// output on a pipe and starts one thread per receiver. The sender's status lines drive the timing:
// run() reads them until the sender counts all the receivers, sets a shared flag that makes the
// threads start counting, then gathers the send times from the lines that follow. Each thread
// writes only its own RxStats, and run() returns them after joining the threads. main() adds them
// up over the receivers and derives loss and gaps.
extern char** environ;
using namespace std::chrono_literals;

namespace {

struct RxStats {
  uint64_t packets = 0, expected_packets = 0, complete = 0, lost = 0, recovered = 0;
  // UINT32_MAX marks a receiver that got no video packet. The first std::min replaces it, and
  // main() leaves such receivers out of the gap count.
  uint32_t first_seq = UINT32_MAX, last_seq = 0;
};

struct Result {
  double avg_ms = 0, max_ms = 0;
  unsigned over = 0, frames = 0, seconds = 0;
  std::vector<RxStats> rx;
};

Result run(int receivers, int fec, double seconds) {
  std::string name = "qzm-send-bench-" + std::to_string(getpid()) + "-" + std::to_string(receivers) + "-" +
                     std::to_string(fec);
  // The 3 extra seconds leave time for the handshakes and the wait for the receiver count, which
  // both use up the sender's own run time before measuring starts.
  std::vector<std::string> args = {QZM_TEST_SENDER, "--name", name, "--width", "1920", "--height", "1080",
                                   "--fps", "30", "--codec", "0", "--fec", std::to_string(fec),
                                   "--seconds", std::to_string(seconds + 3)};
  std::vector<char*> argv;
  // The pointers refer to the strings inside args, so args must stay unchanged until the spawn.
  // The null pointer after them ends the list for posix_spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = 0;
  posix_spawn(&pid, QZM_TEST_SENDER, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held a write end of its own, fgets would never see end of file after the
  // sender exits.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[512];
  unsigned ctrl = 0;
  if (!fgets(line, sizeof line, f) || std::sscanf(line, "ready ctrl_port=%u", &ctrl) != 1) return {};

  std::atomic<bool> measuring{false}, stop{false};
  Result res;
  // Sized once before the threads start, because each thread keeps a reference to its element and
  // a later resize could move it.
  res.rx.resize(size_t(receivers));
  std::vector<std::thread> threads;
  std::atomic<int> validated{0};
  for (int i = 0; i < receivers; ++i) {
    threads.emplace_back([&, i] {
      qzmpeer::Peer p("127.0.0.1", 32 << 20);
      p.set_target(uint16_t(ctrl));
      if (!p.handshake(3000ms)) return;
      ++validated;
      qzmpeer::Assembler a;
      RxStats& s = res.rx[size_t(i)];
      std::set<uint32_t> counted;
      auto last_hello = std::chrono::steady_clock::now();
      while (!stop) {
        if (std::chrono::steady_clock::now() - last_hello > 2s) {
          p.hello(0x02);
          last_hello = std::chrono::steady_clock::now();
        }
        // The 100 ms limit lets a thread with no traffic still notice stop and send its hello
        // every 2 s. Packets that come while measuring is off are read and dropped, so they don't
        // pile up in the socket.
        auto d = p.recv(100ms);
        if (!d || !measuring) continue;
        auto pkt = qzmpeer::parse(d->data(), d->size());
        if (auto* v = std::get_if<qzmpeer::Video>(&pkt)) {
          ++s.packets;
          // A frame's packet count is added once, at its first packet. A frame of 2000 packets of
          // which 1990 arrive adds 2000 here and 1990 to packets, a loss of 0.5 %. Frames with no
          // packet at all add nothing and show up only as gaps.
          if (counted.insert(v->frame_seq).second) s.expected_packets += v->count;
          s.first_seq = std::min(s.first_seq, v->frame_seq);
          s.last_seq = std::max(s.last_seq, v->frame_seq);
          a.add(*v);
        } else if (auto* par = std::get_if<qzmpeer::Parity>(&pkt)) {
          a.add(*par);
        }
        s.complete += a.done.size();
        a.done.clear();
      }
      // Completed frames are counted again after the flush, since the loop has already cleared the
      // earlier ones. The recovered and lost figures are running totals of the assembler, so they
      // are assigned once at the end.
      a.flush();
      s.complete += a.done.size();
      s.recovered = a.recovered_packets;
      s.lost = a.lost.size();
    });
  }
  // Wait until the sender publishes all receivers, then measure.
  while (fgets(line, sizeof line, f)) {
    unsigned udp = 0;
    if (std::sscanf(line, "status frames=%*u fps=%*u udp=%u", &udp) == 1 && udp == unsigned(receivers)) break;
  }
  measuring = true;
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until && fgets(line, sizeof line, f)) {
    unsigned fps = 0, udp = 0, over = 0;
    double avg = 0, mx = 0;
    if (std::sscanf(line, "status frames=%*u fps=%u udp=%u shm=%*u avg_send_ms=%lf max_send_ms=%lf over_budget=%u",
                    &fps, &udp, &avg, &mx, &over) == 5) {
      // Weights each second's average by its frames: 30 frames at 10 ms and 20 at 15 ms give (300
      // + 300) / 50 = 12 ms.
      res.avg_ms += avg * fps;
      res.frames += fps;
      res.max_ms = std::max(res.max_ms, mx);
      res.over += over;
      ++res.seconds;
    }
  }
  if (res.frames) res.avg_ms /= res.frames;
  // Counting stops before the threads do, and the joins come before res is returned, so no thread
  // is still writing its statistics.
  measuring = false;
  std::this_thread::sleep_for(200ms);
  stop = true;
  for (auto& t : threads) t.join();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  fclose(f);
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
  std::printf("1080p30 raw NV12 (3,110,400 bytes/frame) through the test sender, %.0f s per row; budget 33.3 ms\n",
              seconds);
  std::printf("%-5s %-4s %8s %8s %8s %10s | %10s %10s %9s %9s %9s\n", "rx", "fec", "fps", "avg ms", "max ms",
              "over 33ms", "pkt loss%", "frames ok", "lost", "gaps", "rebuilt");
  for (int fec : {0, 4}) {
    for (int n : {1, 4, 16}) {
      Result r = run(n, fec, seconds);
      uint64_t pk = 0, exp = 0, ok = 0, lost = 0, rebuilt = 0, gaps = 0;
      for (const auto& s : r.rx) {
        pk += s.packets;
        exp += s.expected_packets;
        ok += s.complete;
        lost += s.lost;
        rebuilt += s.recovered;
        if (s.last_seq >= s.first_seq && s.first_seq != UINT32_MAX) {
          // With first 100, last 219, 115 complete and 3 lost, the span is 120 and the gaps are 2.
          // When seen exceeds the span, the receiver adds 0 instead of wrapping the unsigned
          // subtraction.
          uint64_t span = s.last_seq - s.first_seq + 1;
          uint64_t seen = s.complete + s.lost;
          gaps += span > seen ? span - seen : 0;
        }
      }
      // Repeated packets are counted too, so pk can exceed exp; the min then gives 0 % loss
      // instead of an unsigned wrap.
      double loss = exp ? 100.0 * double(exp - std::min(exp, pk)) / double(exp) : 0;
      std::printf("%-5d %-4d %8.1f %8.2f %8.2f %10u | %10.3f %10llu %9llu %9llu %9llu\n", n, fec,
                  r.seconds ? double(r.frames) / r.seconds : 0.0, r.avg_ms, r.max_ms, r.over, loss,
                  (unsigned long long)ok, (unsigned long long)lost, (unsigned long long)gaps,
                  (unsigned long long)rebuilt);
      std::fflush(stdout);
    }
  }
  std::printf("avg/max ms: sender time per frame (send_audio + send_video_frame, paced at 13.4 us per packet, or spread over 90 %% of the period when a frame would not fit);\n"
              "frames ok/lost summed over receivers; gaps: frames of which a receiver saw no packet at all.\n");
  return 0;
}
