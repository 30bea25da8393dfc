#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/process.h"
#include "core/tools.h"
#include "../ingest/test_util.h"
#include "thread_faults.h"

namespace ruze::core {
namespace {
using namespace ingest::testing;
using namespace std::chrono_literals;

ToolCommand sh(const std::string& script) {
    ToolCommand c;
    c.program = "/bin/sh";
    c.args = {"-c", script, "sh"};
    c.out = Stream::Capture;
    c.err = Stream::Capture;
    return c;
}

// A killed grandchild may linger as a zombie when nothing reaps orphans here: that is dead too.
bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    // Read with read(2): the process may be reaped between the open and the read, which fails
    // with ESRCH (a stream would throw), and that is dead too.
    std::string stat(512, '\0');
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, stat.data(), stat.size());
    ::close(fd);
    if (n <= 0) return false;
    stat.resize(static_cast<size_t>(n));
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// First in the file on purpose: the first tool run starts the thread that starts every child,
// and here that happens on a real-time thread with a raised nice value.
TEST(RunTool, ToolsRunAtNormalPriorityWhateverThreadAskedForThem) {
    std::string stat;
    bool raised = false;
    std::thread([&] {
        sched_param fifo{};
        fifo.sched_priority = 10;
        raised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0 &&
                 ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10) == 0;
        if (raised) stat = run_tool(sh("cat /proc/$$/stat")).out;
    }).join();
    if (!raised) GTEST_SKIP() << "real-time scheduling refused here";
    // Fields after the command's closing parenthesis, from the third: nice is the 19th, the
    // scheduling policy the 41st.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f{"", "", ""};
    for (std::string w; rest >> w;) f.push_back(w);
    ASSERT_GT(f.size(), 41u) << stat;
    EXPECT_EQ(f[19], "0");
    EXPECT_EQ(f[41], std::to_string(SCHED_OTHER));
}

TEST(RunTool, ArgumentsPassVerbatimAndStdinIsNull) {
    ToolCommand c = sh("printf '%s|' \"$@\"; cat; echo err >&2; exit 3");
    c.args.insert(c.args.end(), {"a b", "'q'", "$HOME", ";rm -rf /", ""});
    ToolRun r = run_tool(c);
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "a b|'q'|$HOME|;rm -rf /||");
    EXPECT_EQ(r.err, "err\n");
}

// A tool starts without a copy of the application's address space: after a fork every private
// page is copy-on-write, and the next write of each (a pacing thread's packet lists, the frame
// pools) faults once more.
TEST(RunTool, StartingAToolLeavesTheCallersPagesAsTheyWere) {
    std::vector<char> pages(16 << 20, 1);  // every page present and written
    ASSERT_TRUE(run_tool(sh("exit 0")).succeeded());
    const std::uint64_t before = ruze::testing::own_minor_faults();
    for (std::size_t i = 0; i < pages.size(); i += 4096) pages[i] = 2;
    // None, but for a page the kernel moved meanwhile (thread_faults.h); after a fork, every one.
    EXPECT_LE(ruze::testing::own_minor_faults() - before, 2u) << "of " << pages.size() / 4096 << " pages";
}

TEST(RunTool, ChildLeadsItsOwnProcessGroup) {
    ToolCommand c = sh("ps -o pgid= -p $$; echo $$");
    ToolRun r = run_tool(c);
    ASSERT_TRUE(r.succeeded());
    int pgid = 0, pid = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %d", &pgid, &pid), 2);
    EXPECT_EQ(pgid, pid);
    EXPECT_NE(pgid, ::getpgrp());
}

TEST(RunTool, LargeOutputOnBothPipesNeverStallsAndIsCapped) {
    // 8 MB on each pipe at once: a runner reading one pipe to its end first would deadlock.
    ToolCommand c = sh("head -c 8000000 /dev/zero & head -c 8000000 /dev/zero >&2; wait");
    c.out_cap = 1000;
    c.err_cap = 500;
    ToolRun r = run_tool(c);
    ASSERT_TRUE(r.succeeded());
    EXPECT_EQ(r.out.size(), 1000u);
    EXPECT_TRUE(r.out_truncated);
    EXPECT_EQ(r.err.size(), 500u);
}

TEST(RunTool, StderrKeepsItsTail) {
    ToolCommand c = sh("i=0; while [ $i -lt 5000 ]; do echo line$i >&2; i=$((i+1)); done");
    c.err_cap = 64;
    ToolRun r = run_tool(c);
    ASSERT_TRUE(r.succeeded());
    EXPECT_NE(r.err.find("line4999\n"), std::string::npos);
    EXPECT_EQ(r.err.find("line0\n"), std::string::npos);
}

TEST(RunTool, SignalledChildAndMissingProgram) {
    ToolRun r = run_tool(sh("kill -9 $$"));
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exit_code, 128 + SIGKILL);

    ToolCommand missing;
    missing.program = "ruze-no-such-tool-xyz";
    ToolRun m = run_tool(missing);
    EXPECT_EQ(m.outcome, ToolRun::Outcome::StartFailed);
    EXPECT_NE(m.error.find("No such file"), std::string::npos) << m.error;

    // Found, but the exec itself fails: the child reports its errno before it exits.
    auto dir = make_temp_dir("noexec");
    ToolCommand plain;
    plain.program = (dir / "not-a-program").string();
    write_file(plain.program, "just text\n");
    ToolRun e = run_tool(plain);
    EXPECT_EQ(e.outcome, ToolRun::Outcome::StartFailed);
    EXPECT_NE(e.error.find("Permission denied"), std::string::npos) << e.error;
    std::filesystem::remove_all(dir);
}

TEST(RunTool, AbortKillsTheWholeGroup) {
    auto dir = make_temp_dir("abort");
    auto pidfile = dir / "grandchild";
    // The shell starts a grandchild that holds the pipe, then waits: both must die.
    ToolCommand c = sh("sleep 60 & echo $! > '" + pidfile.string() + "'; wait");
    pid_t child = 0;
    c.on_start = [&](pid_t p) { child = p; };
    std::stop_source stop;
    std::chrono::steady_clock::time_point stopped_at;
    std::thread stopper([&] {
        // The grandchild's pid is written whole (its line end) before the stop; the limit is for
        // a shell that never writes it.
        poll_until([&] { return read_file(pidfile).find('\n') != std::string::npos; }, 60s);
        stopped_at = std::chrono::steady_clock::now();
        stop.request_stop();
    });
    ToolRun r = run_tool(c, stop.get_token());
    stopper.join();
    EXPECT_EQ(r.outcome, ToolRun::Outcome::Aborted);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 30s);  // killed, not waited for
    pid_t grandchild = std::stoi(read_file(pidfile));
    poll_until([&] { return !alive(grandchild); }, 30s);
    EXPECT_FALSE(alive(grandchild));
    EXPECT_FALSE(alive(child));
    EXPECT_EQ(live_tool_process_count(), 0u);
    std::filesystem::remove_all(dir);
}

// The limit rule on a clock of its own: a run goes on while its processes use CPU time or its
// output moves, and stops after its stall limit with neither, or at the outer bound.
TEST(RunTool, ProgressRule) {
    using T = ProgressWatch::TimePoint;
    const T t0 = T{} + 1h;
    const RunLimits limits{60s, 10s};  // CPU read every 1.25 s while quiet
    using Cpu = std::function<std::optional<std::uint64_t>(std::chrono::milliseconds)>;
    using Output = std::function<bool(std::chrono::milliseconds)>;
    const Cpu idle = [](auto) { return std::optional<std::uint64_t>(7); };
    const Cpu busy = [](auto t) { return std::optional<std::uint64_t>(t.count() / 10); };
    const Output none = [](auto) { return false; };
    struct Case {
        const char* name;
        RunLimits limits;
        Cpu cpu;
        Output output;
        LimitHit want;
        std::chrono::milliseconds from, to;  // when the run is stopped
        int max_readings;
    } cases[] = {
        {"busy on the CPU, silent: goes on to the bound", limits, busy, none, LimitHit::Total, 60s, 60s, 60},
        {"idle and silent", limits, idle, none, LimitHit::Stall, 10s, 11250ms, 9},
        {"CPU unreadable counts as none", limits, [](auto) { return std::optional<std::uint64_t>(); }, none,
         LimitHit::Stall, 10s, 11250ms, 9},
        {"busy for 20 s, then idle", limits, [](auto t) { return std::optional<std::uint64_t>(std::min(t, 20000ms).count()); },
         none, LimitHit::Stall, 30s, 31250ms, 30},
        // Output alone keeps it going, and no CPU reading is taken while it flows.
        {"talking, idle", limits, idle, [](auto t) { return t.count() % 500 == 0; }, LimitHit::Total, 60s, 60s, 0},
        {"one line at 8 s, then nothing", limits, idle, [](auto t) { return t == 8000ms; }, LimitHit::Stall, 18s,
         19250ms, 15},
        {"a stall limit alone", {0s, 10s}, busy, none, LimitHit::None, 0s, 0s, 320},
        {"no limits", {0s, 0s}, idle, none, LimitHit::None, 0s, 0s, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgressWatch watch(c.limits, t0);
        LimitHit hit = LimitHit::None;
        std::chrono::milliseconds at{0};
        int readings = 0;
        for (at = 0ms; at <= 400s; at += 50ms) {
            const T now = t0 + at;
            if (c.output(at)) watch.output(now);
            if (watch.wants_cpu(now)) {
                ++readings;
                watch.cpu(now, c.cpu(at));
            }
            if ((hit = watch.reached(now)) != LimitHit::None) break;
        }
        EXPECT_EQ(hit, c.want);
        if (c.want != LimitHit::None) {
            EXPECT_GE(at, c.from);
            EXPECT_LE(at, c.to);
        }
        EXPECT_LE(readings, c.max_readings);
    }
}

// The real runner against stand-ins: slow but working (on the CPU, or printing) runs on past the
// stall limit; a silent sleeper is stopped at it, a run that never ends at the bound.
TEST(RunTool, SlowButWorkingRunsGoOnAndStalledOnesStop) {
    // Three times the stall limit of wall time, on the CPU.
    const std::string busy_for_3s = busy_shell(300) + "echo done";
    struct Case {
        const char* name;
        std::string script;
        ToolRun::Outcome outcome;
        LimitHit limit;
    } cases[] = {
        {"busy on the CPU for longer than the stall limit", busy_for_3s, ToolRun::Outcome::Exited, LimitHit::None},
        {"printing now and then, idle", "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo $i; sleep 0.25; done",
         ToolRun::Outcome::Exited, LimitHit::None},
        {"asleep, silent", "sleep 60", ToolRun::Outcome::TimedOut, LimitHit::Stall},
        {"busy without end", "while :; do :; done", ToolRun::Outcome::TimedOut, LimitHit::Total},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolCommand cmd = sh(c.script);
        cmd.limits = {6s, 1s};
        const ToolRun r = run_tool(cmd);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.limit, c.limit);
        if (c.outcome == ToolRun::Outcome::Exited) {
            EXPECT_EQ(r.exit_code, 0);
        }
    }
    EXPECT_EQ(live_tool_process_count(), 0u);
}

TEST(RunTool, ARunPastItsLimitIsKilledWithItsGroup) {
    auto dir = make_temp_dir("limit");
    auto pidfile = dir / "grandchild";
    struct Case {
        const char* name;
        RunLimits limits;
        const char* text;
    } cases[] = {
        {"time limit", {300ms, 0ms}, "stopped at its time limit: no answer within 0.3 s"},
        // Silent after one line: the stall limit counts from the last output.
        {"stall limit", {0ms, 300ms}, "stopped at its time limit: no progress for 0.3 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolCommand cmd = sh("sleep 60 & echo $! > '" + pidfile.string() + "'; echo started; wait");
        cmd.limits = c.limits;
        ToolRun r = run_tool(cmd);
        EXPECT_EQ(r.outcome, ToolRun::Outcome::TimedOut);
        EXPECT_EQ(time_limit_text(r), c.text);
        EXPECT_TRUE(stopped_at_time_limit("ffprobe failed for x: " + time_limit_text(r)));
        // On a busy machine the shell may be killed before it started its child: nothing to see then.
        if (const std::string pid = read_file(pidfile); !pid.empty()) {
            const pid_t grandchild = std::stoi(pid);
            poll_until([&] { return !alive(grandchild); }, 5s);
            EXPECT_FALSE(alive(grandchild));
        }
        EXPECT_EQ(live_tool_process_count(), 0u);
        std::filesystem::remove(pidfile);
    }
    // Within its limits a run ends as usual.
    ToolCommand quick = sh("echo ok");
    quick.limits = {60s, 60s};
    EXPECT_TRUE(run_tool(quick).succeeded());
    std::filesystem::remove_all(dir);
}

TEST(RunTool, KillAllEndsRunningTools) {
    std::thread runner([] {
        ToolRun r = run_tool(sh("sleep 60"));
        EXPECT_TRUE(r.exited());
        EXPECT_EQ(r.exit_code, 128 + SIGKILL);
    });
    poll_until([] { return live_tool_process_count() != 0; }, 60s);
    kill_all_tool_processes();
    runner.join();
    EXPECT_EQ(live_tool_process_count(), 0u);
}

TEST(ToolLookup, BesideTheExecutableThenThePath) {
    auto dir = make_temp_dir("lookup");
    auto exe_dir = dir / "app", p1 = dir / "p1", p2 = dir / "p2";
    for (auto& d : {exe_dir, p1, p2}) std::filesystem::create_directories(d);
    std::string exe = (exe_dir / "dorv-ruze").string();

    // Nothing beside the executable: the bare name, and find_tool searches PATH in order.
    write_file(p1 / "yt-dlp", "#!/bin/sh\n", true);
    write_file(p2 / "yt-dlp", "#!/bin/sh\n", true);
    std::string path_env = p1.string() + ":" + p2.string();
    EXPECT_EQ(tool_path_beside(exe, "yt-dlp"), "yt-dlp");
    EXPECT_EQ(find_tool_in(exe, path_env.c_str(), "yt-dlp"), (p1 / "yt-dlp").string());
    EXPECT_EQ(find_tool_in(exe, nullptr, "yt-dlp"), std::nullopt);

    // A folder or a non-executable file of that name is no tool, beside the executable or on PATH.
    std::filesystem::create_directories(exe_dir / "ffmpeg");
    write_file(p1 / "ffmpeg", "not a program");
    write_file(p2 / "ffmpeg", "#!/bin/sh\n", true);
    EXPECT_EQ(tool_path_beside(exe, "ffmpeg"), "ffmpeg");
    EXPECT_EQ(find_tool_in(exe, path_env.c_str(), "ffmpeg"), (p2 / "ffmpeg").string());

    write_file(exe_dir / "ffprobe", "#!/bin/sh\n", true);
    EXPECT_EQ(tool_path_beside(exe, "ffprobe"), (exe_dir / "ffprobe").string());
    EXPECT_EQ(find_tool_in(exe, "", "ffprobe"), (exe_dir / "ffprobe").string());

    // The real lookup uses /proc/self/exe.
    EXPECT_TRUE(std::filesystem::equivalent(current_exe_path(), "/proc/self/exe"));
    EXPECT_TRUE(find_tool("ffmpeg").has_value());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ruze::core
