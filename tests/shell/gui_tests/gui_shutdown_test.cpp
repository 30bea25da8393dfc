// The real executable under Xvfb with a download job resumed at start (a stand-in yt-dlp that
// sleeps), the stand-in NDI runtime and a link receiver of the test's own. While it runs, neither
// the web view's processes nor the tool hold a descriptor of ours; ended by SIGTERM, SIGHUP or a close
// of its window while a clip plays, it leaves nothing behind and exits with status 128 + the signal,
// or 0 after the close. Ended by the
// loss of its display (its X server ended under it) or by a page whose web process keeps dying,
// it ends the same way, saves the last volume change, and exits with a failure status.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include "model/state_store.h"
#include "qzm_watch.h"
#include "app_driver.h"
// After gtest and our headers: Xlib defines macros (None, Bool, Status) that clash with their names.
#include "x11_test_support.h"
#include "app_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ruze::test::descriptors_of;
using ruze::test::slurp;
using ruze::test::stand_in_tools;

using ruze::test::poll_until;

// The inode of the TCP socket listening on the port, from /proc/net/tcp.
std::string listening_inode(std::uint16_t port) {
    std::istringstream in(slurp("/proc/net/tcp"));
    std::string line;
    std::getline(in, line);
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
        f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (st == "0A" && local.size() >= 5 && local.substr(local.size() - 5) == want) return inode;
    }
    return {};
}

enum class End { Sigterm, Sighup, WindowClose, DisplayEndedBySigterm, DisplayEndedBySigkill, WebProcessKeepsDying };

// An X server of the test's own, on the first free display, killed and reaped at the end.
struct OwnDisplay {
    pid_t pid = -1;
    std::string name;  // ":N"
    explicit OwnDisplay(const fs::path& log) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                                               "-screen", "0", "1280x800x24"};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        pid = ruze::test::spawn(argv, env, log.string());
        ::close(fds[1]);
        // Xvfb writes the display's number once it listens.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) name = ":" + number;
    }
    void end(int sig) {
        if (pid > 0) ::kill(pid, sig);
    }
    ~OwnDisplay() {
        if (pid > 0) ruze::test::wait_exit(pid, std::chrono::milliseconds(0));
    }
};

using ruze::test::page_processes;

using ruze::test::count_of;

void run_and_end(End how) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-display.sh --new";
    const bool display_lost = how == End::DisplayEndedBySigterm || how == End::DisplayEndedBySigkill;
    const bool window_lost = display_lost || how == End::WebProcessKeepsDying;
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(int(how));
    const fs::path tmp = fs::temp_directory_path() / ("ruze-gui-shutdown-" + tag);
    fs::remove_all(tmp);
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "bin");
    struct Scratch {
        fs::path dir;
        std::string marker;
        ~Scratch() {
            for (pid_t p : stand_in_tools(marker)) ::kill(p, SIGKILL);
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } scratch{tmp, "RUZE_GUI_SHUTDOWN_MARK=" + tag};
    std::ofstream(tmp / "bin" / "yt-dlp") << "#!/bin/sh\nexec sleep 60\n";
    fs::permissions(tmp / "bin" / "yt-dlp", fs::perms::owner_all);

    // A clip that plays on the outputs while the application ends.
    const std::string clip = (tmp / "pattern.mkv").string();
    ruze::test::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x36:rate=30:duration=20", "-f",
                     "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=20", "-ac", "2", "-c:v", "ffv1", "-c:a",
                     "pcm_s16le", clip},
                    tmp);
    ASSERT_TRUE(fs::exists(clip));
    const fs::path lad = tmp / "localappdata";
    const fs::path log = lad / "dorv-ruze" / "dorv-ruze.log";
    const fs::path ndi_log = tmp / "ndi-calls.jsonl";
    const std::string announce = "ruze-gui-shutdown-" + tag;
    const std::uint16_t api_port = ruze::test::free_port();
    ::setenv("LOCALAPPDATA", lad.c_str(), 1);
    {
        ruze::model::State st;
        ruze::model::Settings s = ruze::model::default_settings();
        s.announce_name = announce;
        s.output_width = 64;
        s.output_height = 36;
        s.ndi_enabled = true;
        s.api_port = api_port;
        s.qzm_video_codec = "raw";
        s.warn_jobs_at_exit = false;  // a close with jobs running stops them and goes on
        s.download_path = (tmp / "downloads").string();
        st.settings = s;
        // A download that a previous run left unfinished: it resumes at start.
        ruze::model::MediaItem m;
        m.id = "remote";
        m.name = "Remote";
        m.kind = ruze::model::MediaKind::RemoteVideo;
        m.source = "https://example.invalid/clip";
        m.download_progress = 0.5f;
        st.media.push_back(m);
        ruze::model::MediaItem pattern;
        pattern.id = "pattern";
        pattern.name = "Pattern";
        pattern.local_path = clip;
        pattern.duration_secs = 20.0;
        pattern.width = 64;
        pattern.height = 36;
        pattern.fps_num = 30;
        pattern.fps_den = 1;
        st.media.push_back(pattern);
        ASSERT_TRUE(ruze::model::save_state(st).ok());
    }

    // The display that is lost is the application's own, not the test's.
    std::optional<OwnDisplay> own;
    if (display_lost) {
        own.emplace(tmp / "xvfb.txt");
        ASSERT_FALSE(own->name.empty()) << "no X server of the test's own: " << slurp(tmp / "xvfb.txt");
    }
    std::vector<std::string> env = ruze::test::app_environment(tmp, lad, announce);
    for (auto& kv : env) {
        if (kv.rfind("PATH=", 0) == 0) kv = "PATH=" + (tmp / "bin").string() + ":" + kv.substr(5);
        if (own && kv.rfind("DISPLAY=", 0) == 0) kv = "DISPLAY=" + own->name;
    }
    env.push_back("NDI_RUNTIME_DIR_V6=" RUZE_NDI_TEST_RUNTIME_DIR);
    env.push_back("NDI_TEST_RUNTIME_LOG=" + ndi_log.string());
    env.push_back("NDI_TEST_RUNTIME_LIGHT=1");
    env.push_back(scratch.marker);
    // The rows that save a volume change drive the application through the page's commands.
    ruze::test::DriverApp driver;
    pid_t pid = -1;
    if (display_lost) {
        ASSERT_TRUE(driver.start(RUZE_DRIVER_PATH, env, tmp / "stderr.txt"));
        pid = driver.pid;
    } else {
        pid = ruze::test::spawn({RUZE_APP_PATH}, env, (tmp / "stderr.txt").string());
    }
    ASSERT_GT(pid, 0);
    ruze::test::Reaper reaper{pid};

    std::uint16_t ctrl_port = 0;
    ASSERT_TRUE(poll_until([&] { return (ctrl_port = ruze::test::sender_ctrl_port(slurp(log), announce)) != 0; }, 60s))
        << "no program sender in the log";
    ASSERT_TRUE(poll_until([&] { return !stand_in_tools(scratch.marker).empty(); }, 60s)) << "the download did not resume";
    std::vector<pid_t> web;
    ASSERT_TRUE(poll_until(
        [&] {
            web.clear();
            for (const auto& p : ruze::test::all_processes())
                if (p.ppid == pid && p.comm.rfind("WebKit", 0) == 0) web.push_back(p.pid);
            return !web.empty();
        },
        60s))
        << "no web view process";
    const std::string acceptor = listening_inode(api_port);
    ASSERT_FALSE(acceptor.empty()) << "nothing listens on the API port";

    // Nothing of ours crosses into the web view's processes or the tool.
    for (pid_t w : web)
        for (const auto& [fd, target] : descriptors_of(w)) {
            EXPECT_NE(target, "socket:[" + acceptor + "]") << "web view process " << w << " fd " << fd;
            EXPECT_EQ(target.rfind("/dev/shm/qzm-", 0), std::string::npos) << "web view process " << w << " fd " << fd;
            EXPECT_NE(target, log.string()) << "web view process " << w << " fd " << fd;
        }
    // The tool holds only its standard three: no socket, ring, log or lock file of ours.
    for (pid_t t : stand_in_tools(scratch.marker)) EXPECT_EQ(ruze::test::extra_descriptors(t, 30s), "") << "tool " << t;

    qzmpeer::Watcher link(ctrl_port);
    ASSERT_TRUE(link.handshaken);
    ASSERT_TRUE(poll_until([&] { return !link.audio().empty(); }, 60s));
    // The clip plays on the link (its decode threads run) when the end comes.
    ASSERT_TRUE(poll_until([&] { return ruze::test::http_get(api_port, "/start/pattern").find("true") != std::string::npos; }, 30s));
    ASSERT_TRUE(link.wait_for(
        [](const auto& items) {
            std::size_t clip_frames = 0;
            for (const auto& it : items)
                clip_frames += it.kind == qzmpeer::Watcher::Item::Frame && !qzmpeer::is_nv12_black(it.frame.bytes, 64, 36);
            return clip_frames >= 10;
        },
        30s))
        << "the clip did not reach the link";

    switch (how) {
        case End::Sigterm: ::kill(pid, SIGTERM); break;
        case End::Sighup: ::kill(pid, SIGHUP); break;
        case End::WindowClose: ASSERT_TRUE(ruze::test::request_close("DORV Ruze", 30s)) << "no window to close"; break;
        case End::DisplayEndedBySigterm:
        case End::DisplayEndedBySigkill:
            // A drag's last changes: the second waits for its save's interval when the display goes.
            EXPECT_EQ(driver.call("set_clip_volume", R"({"id":"pattern","vol":0.3})"), "ok null");
            EXPECT_EQ(driver.call("set_clip_volume", R"({"id":"pattern","vol":0.59})"), "ok null");
            own->end(how == End::DisplayEndedBySigterm ? SIGTERM : SIGKILL);
            break;
        case End::WebProcessKeepsDying:
            // Each death brings the page back in a new process, up to the last one. A process is
            // killed once its page has loaded (one killed while it starts is not yet the page's).
            for (std::size_t death = 0; death < 3; ++death) {
                ASSERT_TRUE(poll_until([&] { return count_of(slurp(log), "[shell] the page is loaded") > death; }, 60s))
                    << "no page loaded before death " << death << "\n" << slurp(log);
                const std::vector<pid_t> page = page_processes(pid);
                ASSERT_FALSE(page.empty()) << "no page process before death " << death;
                for (pid_t w : page) ::kill(w, SIGKILL);
            }
            break;
    }
    const auto status = ruze::test::wait_exit(pid, 30s);
    reaper.pid = 0;
    driver.pid = -1;
    ASSERT_TRUE(status) << "the process did not end";
    const int expected = window_lost ? 1 : how == End::Sigterm ? 128 + SIGTERM : how == End::Sighup ? 128 + SIGHUP : 0;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == expected) << "status " << *status;

    EXPECT_TRUE(link.wait_for_end(30s)) << "the receiver heard no StreamEnd";
    EXPECT_TRUE(stand_in_tools(scratch.marker).empty()) << "the tool outlived the application";
    const std::string err = slurp(tmp / "stderr.txt");
    std::size_t rings = 0;
    const std::string opened = "[QZM-SHM] opened '/";
    for (auto at = err.find(opened); at != std::string::npos; at = err.find(opened, at + 1), ++rings) {
        const auto begin = at + opened.size();
        const std::string name = err.substr(begin, err.find('\'', begin) - begin);
        EXPECT_FALSE(fs::exists("/dev/shm/" + name)) << name;
        EXPECT_FALSE(fs::exists("/dev/shm/sem." + name + "-sem")) << name;
    }
    EXPECT_EQ(rings, 2u) << err;
    const std::string ndi = slurp(ndi_log);
    EXPECT_NE(ndi.find("\"call\":\"send_destroy\""), std::string::npos);
    EXPECT_NE(ndi.find("\"call\":\"destroy\""), std::string::npos);
    const std::string log_text = slurp(log);
    EXPECT_NE(log_text.find("[shutdown] stopped in order"), std::string::npos) << log_text;
    EXPECT_FALSE(fs::exists(tmp / "dorv-ruze-job-remote-download.lock")) << "the job's lock file stayed";
    if (display_lost) {
        EXPECT_NE(log_text.find("[shutdown] the display " + own->name + " was lost: ending the application"),
                  std::string::npos)
            << log_text;
        auto saved = ruze::model::load_state();
        ASSERT_TRUE(saved.ok());
        const auto& media = saved.value().media;
        auto it = std::find_if(media.begin(), media.end(),
                               [](const ruze::model::MediaItem& m) { return m.id == "pattern"; });
        ASSERT_NE(it, media.end());
        EXPECT_FLOAT_EQ(it->volume_scale, 0.59f);
    }
    if (how == End::WebProcessKeepsDying) {
        EXPECT_NE(log_text.find("[shell] the page's web process ended (it crashed): loading the page again"),
                  std::string::npos)
            << log_text;
        EXPECT_NE(log_text.find("[shell] the page's web process ended (it crashed) 3 times within 60 s: ending the "
                                "application"),
                  std::string::npos)
            << log_text;
    }
}

TEST(GuiShutdown, SigtermEndsEverythingInOrder) { run_and_end(End::Sigterm); }

// The terminal that started it closes.
TEST(GuiShutdown, SighupEndsEverythingInOrder) { run_and_end(End::Sighup); }

TEST(GuiShutdown, WindowCloseWithJobsRunningEndsEverythingInOrder) { run_and_end(End::WindowClose); }

// A remote desktop or a display manager ends the X server under the application.
TEST(GuiShutdown, LossOfTheDisplayBySigtermEndsEverythingInOrder) { run_and_end(End::DisplayEndedBySigterm); }

TEST(GuiShutdown, LossOfTheDisplayBySigkillEndsEverythingInOrder) { run_and_end(End::DisplayEndedBySigkill); }

TEST(GuiShutdown, APageWhoseProcessKeepsDyingEndsEverythingInOrder) { run_and_end(End::WebProcessKeepsDying); }

}  // namespace
