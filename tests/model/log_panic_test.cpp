// The log file's line format and the panic exit, in the process and in child processes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "model/state_store.h"
#include "platform/log.h"
#include "platform/panic.h"

namespace ruze::model {
namespace {
namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    // Binary mode keeps line ends as they are stored, which the later check for '\r' relies on. A
    // file that can't be opened gives an empty string, so the comparisons fail with visible text.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives each test a folder of its own and a log path inside it. In a death test the parent and its
// child process share that folder: the child writes the log, and the parent reads it once the
// child has exited.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The threadsafe style starts the test binary afresh rather than continuing from a bare
        // fork, so the fixture's setup runs in the child too.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // A death test's child runs this again in a new process: it must find its parent's folder.
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The test name is part of the variable, so the folder handed down by one test can't be
        // picked up by another.
        const std::string key = "RUZE_TEST_LOG_DIR_" + test;
        if (const char* inherited = std::getenv(key.c_str())) {
            dir = inherited;
            owner = false;
        } else {
            // The process id keeps simultaneous runs apart. It also means a child can't work out
            // the parent's folder by itself, since its own id differs. Leftovers under the same
            // name are removed first, because the log appends and old lines would spoil the
            // comparisons.
            dir = fs::temp_directory_path() / ("ruze-log-" + std::to_string(::getpid()) + "-" + test);
            fs::remove_all(dir);
            fs::create_directories(dir);
            ::setenv(key.c_str(), dir.c_str(), 1);
        }
        path = (dir / "dorv-ruze.log").string();
    }
    void TearDown() override {
        // A process that inherited the folder must leave it in place, as the parent still has to
        // read the log there.
        if (owner) fs::remove_all(dir);
    }
    bool owner = true;
    fs::path dir;
    std::string path;
};

TEST(LogStamp, HoursMinutesSecondsInUtcWhateverTheLocalZone) {
    ::setenv("TZ", "EET-2", 1);  // UTC+2: the stamp must not follow it
    ::tzset();
    // The POSIX sign is reversed, so EET-2 lies two hours ahead of UTC and a local-time stamp for
    // 0 would read 02:00:00. Whole days drop out: 1700000000 leaves 80000 seconds after 19675
    // days, which is 22:13:20.
    struct Case {
        long long unix_seconds;
        const char* stamp;
    } cases[] = {{0, "00:00:00"}, {86399, "23:59:59"}, {1700000000, "22:13:20"}, {36000 + 61, "10:01:01"}};
    for (const auto& c : cases) EXPECT_EQ(platform::log::format_stamp(c.unix_seconds), c.stamp) << c.unix_seconds;
    ::unsetenv("TZ");
    ::tzset();
}

// The log lies in the data folder, never in the working folder.
TEST(LogPath, IsInTheDataFolder) {
    // The rows give the order of precedence: LOCALAPPDATA, then XDG_DATA_HOME, then .local/share
    // under HOME. A relative XDG_DATA_HOME is passed over, since it would make the log's place
    // depend on the working folder.
    struct Case {
        const char* local_app_data;
        const char* xdg_data_home;
        const char* home;
        const char* path;
    } cases[] = {
        {"/srv/op", "/x", "/home/op", "/srv/op/dorv-ruze/dorv-ruze.log"},
        {nullptr, "/x", "/home/op", "/x/dorv-ruze/dorv-ruze.log"},
        {nullptr, nullptr, "/home/op", "/home/op/.local/share/dorv-ruze/dorv-ruze.log"},
        {nullptr, "relative", "/home/op", "/home/op/.local/share/dorv-ruze/dorv-ruze.log"},
    };
    // A null pointer removes the variable, because an absent variable and an empty one are
    // different states.
    auto set = [](const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    };
    // Copied into a string before the loop, since changing the environment may invalidate the
    // pointer that getenv returned.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    for (const auto& c : cases) {
        set("LOCALAPPDATA", c.local_app_data);
        set("XDG_DATA_HOME", c.xdg_data_home);
        set("HOME", c.home);
        EXPECT_EQ(log_file_path(), c.path);
    }
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", home.c_str(), 1);
}

TEST_F(LogFile, LevelsAndLayoutAndAppendAcrossTwoStarts) {
    // An empty string means success; otherwise the returned text describes the failure.
    ASSERT_EQ(platform::log::open_file(path), "");
    platform::log::info("dorv-ruze starting — log: " + path);
    platform::log::warn("[QZM] a warning");
    platform::log::debug("never written");
    platform::log::error("an error");
    // A second start opens the same file again and appends below the first run's lines.
    ASSERT_EQ(platform::log::open_file(path), "");
    platform::log::info("second start");

    // The log is still open here, so its lines must already have reached the file and not be
    // waiting in a buffer.
    std::string text = read_all(path);
    std::regex line(R"(^\d\d:\d\d:\d\d \[(INFO|WARN|ERROR)\] .*$)");
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        // Drops the eight characters of the time and the space after it, which vary between runs,
        // so the rest can be compared exactly.
        lines.push_back(l.substr(9));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"[INFO] dorv-ruze starting — log: " + path, "[WARN] [QZM] a warning",
                                               "[ERROR] an error", "[INFO] second start"}));
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(LogFile, AnUnopenableLogIsReported) {
    // The parent folder "missing" doesn't exist, and open_file must report that instead of
    // creating it.
    EXPECT_NE(platform::log::open_file((dir / "missing" / "dorv-ruze.log").string()), "");
}

TEST_F(LogFile, PanicWritesOneErrorRecordAndToStandardErrorAndExitsWith101) {
    // The block runs in the child, while the parent checks the exit code and standard error. The
    // digits are spelled [0-9] here because GoogleTest matches with POSIX extended syntax on
    // Linux, which has no \d, unlike the std::regex used for the file.
    EXPECT_EXIT(
        {
            (void)platform::log::open_file(path);
            platform::panic("open the window");
        },
        ::testing::ExitedWithCode(101), "panic: panicked at .*:[0-9]+:[0-9]+:\nopen the window");
    std::string text = read_all(path);
    // The pattern is anchored at both ends, so a second record or a repeated message would fail.
    // The message has a line of its own, without a time stamp.
    std::regex record(R"(^\d\d:\d\d:\d\d \[ERROR\] panic: panicked at .*log_panic_test\.cpp:\d+:\d+:\nopen the window\n$)");
    EXPECT_TRUE(std::regex_match(text, record)) << text;
}

TEST_F(LogFile, AnExceptionEscapingAThreadEndsInThePanicPath) {
    // An exception that leaves a thread function calls std::terminate, which by default aborts
    // with a signal. The hook has to turn that into exit code 101 and carry the exception's text
    // into the log. It is installed inside the block, so the parent process keeps its own handler.
    EXPECT_EXIT(
        {
            (void)platform::log::open_file(path);
            platform::install_panic_hook();
            std::thread([] { throw std::runtime_error("bind API listener"); }).join();
        },
        ::testing::ExitedWithCode(101), "");
    std::string text = read_all(path);
    EXPECT_NE(text.find("[ERROR] panic: panicked at "), std::string::npos) << text;
    EXPECT_NE(text.find(":\nbind API listener\n"), std::string::npos) << text;
}

TEST(Panic, BeforeTheLogIsOpenTheTextGoesToStandardError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child opens no log before the panic, so standard error is the one place checked for the
    // text.
    EXPECT_EXIT(platform::panic("open log file: No such file or directory"), ::testing::ExitedWithCode(101),
                "panic: panicked at .*:[0-9]+:[0-9]+:\nopen log file: No such file or directory");
}

TEST(Panic, TextWithoutAMessageEndsAfterTheColumn) {
    auto where = std::source_location::current();
    // The location is passed in, which lets the expected text be built from the same object. With
    // an empty message there is no trailing colon and no line break.
    std::string t = platform::panic_text("", where);
    EXPECT_EQ(t, "panic: panicked at " + std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                     std::to_string(where.column()));
}

}  // namespace
}  // namespace ruze::model
