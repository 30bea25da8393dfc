// scripts/with-display.sh (the end of scripts/run.sh) without a display: the application on an
// Xvfb display of its own, ended by Ctrl+C in its terminal (SIGINT to the foreground process
// group). The application ends first, in order, with 130, and its display after it.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>

#include "model/state_store.h"
#include "gui_tests/app_process.h"
#include "gui_tests/small_app_state.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ruze::test::poll_until;
using ruze::test::slurp;

TEST(RunScript, CtrlCEndsTheApplicationInOrderThenItsDisplay) {
    const fs::path tmp = fs::temp_directory_path() / ("ruze-run-script-" + std::to_string(::getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp / "home");
    ruze::test::ScratchDir scratch{tmp};
    const fs::path lad = tmp / "localappdata";
    const fs::path log = lad / "dorv-ruze" / "dorv-ruze.log";
    ::setenv("LOCALAPPDATA", lad.c_str(), 1);
    const ruze::model::Settings s = ruze::test::save_small_app_state("ruze-run-script-" + std::to_string(::getpid()));

    // No DISPLAY: the script starts its own.
    std::vector<std::string> env = {"LOCALAPPDATA=" + lad.string(),
                                    "HOME=" + (tmp / "home").string(),
                                    "XDG_DATA_HOME=" + (tmp / "home/data").string(),
                                    "XDG_CACHE_HOME=" + (tmp / "home/cache").string(),
                                    "XDG_RUNTIME_DIR=" + tmp.string(),
                                    "COMPUTERNAME=" + s.announce_name,
                                    "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    std::vector<std::string> argv = {"bash", RUZE_WITH_DISPLAY_SCRIPT, RUZE_APP_PATH};
    std::vector<char*> a, e;
    for (auto& x : argv) a.push_back(x.data());
    a.push_back(nullptr);
    for (auto& x : env) e.push_back(x.data());
    e.push_back(nullptr);
    // A process group of its own, as a terminal's foreground job.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (tmp / "out.txt").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t script = -1;
    ASSERT_EQ(posix_spawnp(&script, "bash", &fa, &attr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ruze::test::Reaper reaper{script};

    ASSERT_TRUE(poll_until([&] { return slurp(log).find("[shell] the page is loaded") != std::string::npos; }, 120s))
        << slurp(out) << slurp(log);
    std::vector<pid_t> xvfb;
    for (const auto& p : ruze::test::all_processes())
        if (p.ppid == script && p.comm == "Xvfb") xvfb.push_back(p.pid);
    ASSERT_EQ(xvfb.size(), 1u) << slurp(out);

    // Ctrl+C in the terminal.
    ASSERT_EQ(::kill(-script, SIGINT), 0);
    const auto status = ruze::test::wait_exit(script, 90s);
    reaper.pid = 0;
    ASSERT_TRUE(status) << "the script did not end\n" << slurp(out);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGINT) << "status " << *status << "\n" << slurp(out);
    const std::string log_text = slurp(log);
    EXPECT_NE(log_text.find("[shutdown] stopped in order"), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find("was lost"), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find("[ERROR]"), std::string::npos) << log_text;
    // The display ended after the application: nothing of the run remains.
    EXPECT_TRUE(poll_until([&] { return ::kill(xvfb[0], 0) != 0; }, 30s)) << "Xvfb outlived the script";
    if (::kill(xvfb[0], 0) == 0) ::kill(xvfb[0], SIGKILL);
}

}  // namespace
