// Multicast announcement, in a network namespace that the test makes for
// itself (only its loopback, with multicast switched on), so that nothing
// leaves the machine and the host's interfaces stay as they are.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "qzm/qzm_sender.h"
#include "qzm_peer.h"

using namespace std::chrono_literals;

namespace {

// Exit status of the forked child, which is all that it reports to the test. From kNoAnnounce on
// the values run without a gap from 10 to 15, and the test's message table is indexed by them, so
// a new code must go into both in the same place.
enum Code { kOk = 0, kSkip = 77, kNoAnnounce = 10, kBadAnnounce, kNoHandshake, kStarved, kNoSelectedAnnounce, kSetup };

// Brings up the loopback device and routes multicast to it. On failure `why` names the ioctl that
// failed and errno still holds its reason, which the caller prints.
bool setup_loopback(std::string& why) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return why = "SIOCGIFFLAGS", false;
  // A new network namespace starts with its loopback down. The flags were read first so that the
  // others keep their values.
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING | IFF_MULTICAST;
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) return why = "SIOCSIFFLAGS", false;
  rtentry rt{};
  auto* dst = reinterpret_cast<sockaddr_in*>(&rt.rt_dst);
  auto* mask = reinterpret_cast<sockaddr_in*>(&rt.rt_genmask);
  dst->sin_family = mask->sin_family = AF_INET;
  inet_pton(AF_INET, "224.0.0.0", &dst->sin_addr);
  inet_pton(AF_INET, "240.0.0.0", &mask->sin_addr);
  rt.rt_flags = RTF_UP;
  char dev[] = "lo";
  rt.rt_dev = dev;
  if (ioctl(fd, SIOCADDRT, &rt) != 0) return why = "SIOCADDRT", false;
  close(fd);
  return true;
}

// A second address on the loopback device, so that announcing picks an
// interface by address as it does on a real network.
bool add_alias(const char* ip) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo:1");
  auto* a = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a->sin_addr);
  bool ok = ioctl(fd, SIOCSIFADDR, &ifr) == 0;
  close(fd);
  return ok;
}

// Joins the group on 127.0.0.1. The 200 ms receive timeout lets next_announce look at its deadline
// even when nothing arrives.
int listener() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9878);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ip_mreq m{};
  inet_pton(AF_INET, "239.255.77.43", &m.imr_multiaddr);
  inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::optional<qzmpeer::Announce> next_announce(int fd, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  uint8_t buf[256];
  while (std::chrono::steady_clock::now() < end) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A timeout or an error only leads back to the deadline test, so the wait can overrun `within`
    // by up to one receive timeout.
    if (n <= 0) continue;
    auto p = qzmpeer::parse(buf, size_t(n));
    if (auto* a = std::get_if<qzmpeer::Announce>(&p)) return *a;
  }
  return std::nullopt;
}

int child() {
  // Must come before any socket is opened: a socket stays in the namespace where it was made.
  // Threads started later inherit the new one.
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "unshare(CLONE_NEWNET): %s\n", std::strerror(errno));
    return kSkip;
  }
  std::string why;
  if (!setup_loopback(why)) {
    std::fprintf(stderr, "loopback setup failed at %s: %s\n", why.c_str(), std::strerror(errno));
    return kSetup;
  }
  // Listening starts before the sender exists, so that its first announcement can be caught.
  int lfd = listener();
  ruze::qzm::QzmSenderConfig cfg;
  cfg.name = std::string(62, 'M') + "\xC3\xA9";  // the 2-byte character does not fit
  cfg.width = 640;
  cfg.height = 360;
  cfg.codec = 1;
  cfg.audio_only = 1;
  auto made = ruze::qzm::QzmSender::create(cfg);
  if (!std::holds_alternative<ruze::qzm::QzmSender>(made)) return kSetup;
  auto& s = std::get<ruze::qzm::QzmSender>(made);

  auto a = next_announce(lfd, 30s);
  if (!a) return kNoAnnounce;
  // The configured name has 62 + 2 = 64 bytes and at most 63 fit, so the whole last character is
  // dropped and 62 remain.
  if (a->ctrl_port != s.ctrl_port() || a->name != std::string(62, 'M') || a->audio_only != 1 ||
      a->stream_id != s.stream_id())
    return kBadAnnounce;

  qzmpeer::Peer p;
  p.set_target(a->ctrl_port);
  if (!p.handshake()) return kNoHandshake;

  // Steady echoes from a receiver must not stop the announcements.
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      p.echo(qzmpeer::wall_ns());
      std::this_thread::sleep_for(20ms);
    }
  });
  // Three more come while they flow (the limit is for a sender they starve).
  int seen = 0;
  auto end = std::chrono::steady_clock::now() + 60s;
  // Short waits of 300 ms keep the 60 s limit in force between announcements.
  while (seen < 3 && std::chrono::steady_clock::now() < end)
    if (next_announce(lfd, 300ms)) ++seen;
  // The thread uses `stop` and `p` by reference and must be joined before any return; destroying a
  // joinable std::thread ends the process.
  stop = true;
  echo.join();
  if (seen < 3) return kStarved;

  if (!add_alias("10.77.0.1")) return kSetup;
  if (!next_announce(lfd, 30s)) return kNoSelectedAnnounce;
  return kOk;
}

}  // namespace

TEST(QzmMulticast, AnnouncesOnLoopbackInOwnNamespace) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The namespace change stays in the child. _exit skips the exit handlers and the test
  // framework's own shutdown, which belong to the parent.
  if (pid == 0) _exit(child());
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  if (code == kSkip) GTEST_SKIP() << "no network namespace here (needs CAP_SYS_ADMIN): multicast not tested";
  const char* what[] = {"", "no Announce arrived", "Announce fields wrong", "handshake to the announced port failed",
                        "announcements starved by echoes", "no Announce through a selected interface",
                        "namespace setup failed"};
  // Code 10 maps to entry 1, so kStarved, which is 13, gives what[4].
  EXPECT_EQ(code, kOk) << (code >= 10 && code <= 15 ? what[code - 9] : "unknown failure");
}
