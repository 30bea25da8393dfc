// The whole application with its real page under Xvfb: the page fires thousands of command calls
// of every kind (answered in place, answered from the worker pools, refused) while it switches
// screens and opens and closes overlays. Every promise settles with the outcome its call must
// have, and the application ends by its window's close with status 0, never by a signal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/state_store.h"
// After gtest and our headers: Xlib defines macros (None, Bool, Status) that clash with them.
#include "x11_test_support.h"
#include "app_process.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kInvokes = 20000;  // in rounds of 20, each with a screen switch or an overlay click

TEST(PageStress, EveryCallSettlesAndTheApplicationNeverEndsBySignal) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-display.sh --new";
    ruze::test::ScratchDir scratch{fs::temp_directory_path() / ("ruze-page-stress-" + std::to_string(getpid()))};
    const fs::path tmp = scratch.dir;
    fs::remove_all(tmp);
    fs::create_directories(tmp / "home");
    const fs::path lad = tmp / "localappdata";
    setenv("LOCALAPPDATA", lad.c_str(), 1);
    ruze::model::State state;
    ruze::model::Settings settings = ruze::model::default_settings();
    settings.api_port = ruze::test::free_port();
    state.settings = settings;
    ASSERT_TRUE(ruze::model::save_state(state).ok());

    std::vector<std::string> env = ruze::test::app_environment(tmp, lad, "ruze-stress-test");
    env.push_back("RUZE_STRESS_INVOKES=" + std::to_string(kInvokes));
    // In the sanitizer build the application takes the run's own settings (its suppressions).
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    const fs::path out = tmp / "output.txt";
    const pid_t pid = ruze::test::spawn({RUZE_STRESS_DRIVER_PATH}, env, out.string());
    ASSERT_GT(pid, 0);
    ruze::test::Reaper reaper{pid};

    // A loaded machine starts the web view slowly and answers slowly: the limit only ends a hang.
    std::string line;
    ASSERT_TRUE(ruze::test::poll_until(
        [&] {
            for (const auto& l : ruze::test::read_lines(out))
                if (l.rfind("stress ", 0) == 0) line = l.substr(7);
            int status = 0;
            return !line.empty() || waitpid(pid, &status, WNOHANG) != 0;
        },
        480s))
        << ruze::test::slurp(out);
    ASSERT_FALSE(line.empty()) << "the application ended before the run did:\n" << ruze::test::slurp(out);
    const auto result = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(result.is_object() && !result.contains("error")) << line;
    std::printf("stress run: %s\n", line.c_str());
    EXPECT_EQ(result["invokes"], kInvokes);
    EXPECT_EQ(result["unsettled"], 0);
    EXPECT_EQ(result["wrong"], nlohmann::json::array()) << line;
    EXPECT_EQ(result["resolved"].get<int>() + result["rejected"].get<int>(), kInvokes);
    EXPECT_GE(result["switches"].get<int>(), kInvokes / 20 / 2);
    EXPECT_GE(result["overlays"].get<int>(), kInvokes / 20 / 10);

    ASSERT_TRUE(ruze::test::request_close("DORV Ruze", 30s));
    const auto status = ruze::test::wait_exit(pid, 60s);
    reaper.pid = 0;
    ASSERT_TRUE(status) << "no end after the close";
    EXPECT_FALSE(WIFSIGNALED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << ruze::test::slurp(out);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n"
                                                                   << ruze::test::slurp(out);
}

}  // namespace
