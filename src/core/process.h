// Running the command-line tools (ffmpeg, ffprobe, yt-dlp) as child processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/result.h"

namespace ruze::core {

enum class Stream { Null, Capture };

// How long a run may go on. A run is judged by its progress, not by the clock: while its processes
// use CPU time or its captured output moves it goes on, however busy the machine; it is stopped
// once it has made no progress for `stall`, or at the outer bound `total` whatever it does. Zero:
// no such limit.
struct RunLimits {
    std::chrono::milliseconds total{0};
    std::chrono::milliseconds stall{0};
};

enum class LimitHit { None, Total, Stall };

// The limit rule of one run, on the clock its caller reads (so that it can be tested on one of
// its own). The caller tells it when output moved, and hands it a reading of the CPU time used
// when it asks for one: readings are taken only while the run is quiet, and one confirms a stall
// before the run is stopped for it.
class ProgressWatch {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    ProgressWatch(const RunLimits& limits, TimePoint started);

    void output(TimePoint now);
    // Whether a CPU reading is wanted at now.
    bool wants_cpu(TimePoint now) const;
    // A reading of the CPU time used so far (any unit that only grows; none when it could not be
    // read, which counts as no progress).
    void cpu(TimePoint now, std::optional<std::uint64_t> used);
    // Which limit the run has reached at now.
    LimitHit reached(TimePoint now) const;

    // How often a quiet run's CPU time is read: an eighth of the stall limit, within 50 ms and 2 s.
    std::chrono::milliseconds reading_interval() const { return interval_; }

private:
    RunLimits limits_;
    std::chrono::milliseconds interval_;
    TimePoint started_, last_progress_, last_reading_;
    std::uint64_t last_used_ = 0;  // the last reading, once have_used_
    bool have_used_ = false;
};

struct ToolCommand {
    std::string program;            // a path, or a bare name looked up on PATH
    std::vector<std::string> args;  // one element per argument, never joined into a shell line
    Stream out = Stream::Null;
    Stream err = Stream::Null;
    // Captured output beyond the cap is read and dropped so the child never blocks on a full
    // pipe. Standard output keeps its head, standard error its tail (the diagnostics are last).
    std::size_t out_cap = 64u << 20;
    std::size_t err_cap = 256u << 10;
    // Called right after a successful start with the child's process id.
    std::function<void(pid_t)> on_start;
    // When set (with out = Capture), standard output is handed over chunk by chunk as it is read,
    // on the calling thread, instead of being kept in ToolRun::out.
    std::function<void(const char*, std::size_t)> on_out;
    // Past either limit the whole group is killed and the run answers TimedOut. Its progress is
    // the CPU time of its process group and the output read from its pipes.
    RunLimits limits;
};

struct ToolRun {
    enum class Outcome { Exited, StartFailed, WaitFailed, Aborted, TimedOut };
    Outcome outcome = Outcome::StartFailed;
    int exit_code = -1;  // the exit status; 128 + signal number when a signal ended the child
    std::string error;   // the system's text for StartFailed and WaitFailed
    std::string out;
    std::string err;
    bool out_truncated = false;
    LimitHit limit = LimitHit::None;  // with TimedOut: which limit
    std::chrono::milliseconds limit_length{0};

    bool exited() const { return outcome == Outcome::Exited; }
    bool succeeded() const { return exited() && exit_code == 0; }
};

// Starts the tool in a process group of its own with standard input from /dev/null, reads its
// pipes while it runs and reaps it. When stop is requested the whole group is killed and the
// run answers Aborted. Blocks the calling thread until the child has been reaped.
ToolRun run_tool(const ToolCommand& cmd, std::stop_token stop = {});

// run_tool with a plain time limit of limit from its start, progress or not (in place of the
// command's own), for a run that someone waits for.
ToolRun run_tool_for(ToolCommand cmd, std::chrono::milliseconds limit);

// Marks the text of every failure of a run stopped at its limit, so that the jobs can tell the
// operator of those alone.
inline constexpr std::string_view kStoppedAtTimeLimit = "stopped at its time limit";

// A length as the limits' texts give it: "30 s", "0.3 s", "10 min", "6 h".
std::string duration_text(std::chrono::milliseconds length);

// "stopped at its time limit: no progress for 30 s" (neither CPU time nor output) or "...: no
// answer within 10 min" (the outer bound).
std::string time_limit_text(LimitHit hit, std::chrono::milliseconds length);
inline std::string time_limit_text(const ToolRun& run) { return time_limit_text(run.limit, run.limit_length); }

// Whether an error's text says that a run was stopped at its limit.
bool stopped_at_time_limit(const std::string& error_text);

// Kills the process group of every tool child that is still running (application exit).
void kill_all_tool_processes();

// Lowers a started tool to background CPU priority (nice 10), for the runs that last minutes
// (encodes, downloads): the quick steps and the live outputs keep their share of the cores. The
// tool's own threads and children inherit it; a failure leaves the priority as it was.
void lower_tool_priority(pid_t pid);
// Raises a started tool to the live decoders' nice value (-10), for a tool that feeds a live
// output (the NDI output's ffmpeg readers): it must not wait its turn behind every other process
// on a busy machine. A child starts at nice 0 whoever started it, so this is set from the parent
// right after the start; the threads the tool makes afterwards inherit it. False when the system
// refuses (then it runs at nice 0).
bool raise_tool_priority(pid_t pid);
// The nice value that lower_tool_priority gives (10). Tests that wait on such runs set 0, so that
// on a loaded machine their tools share the cores like the tests themselves instead of waiting
// behind every other process.
void set_background_tool_nice(int nice);

// Number of tool children started by run_tool and not yet reaped.
std::size_t live_tool_process_count();

// A tool child that runs beside its caller, its standard output a pipe the caller reads (with
// out = Capture; standard error always goes to /dev/null). Same start as run_tool: argument
// vector, own process group, standard input /dev/null, counted by live_tool_process_count and
// killed by kill_all_tool_processes. Dropping it kills the group and reaps the child.
class ToolProcess {
public:
    // The error's message is the system's text.
    static platform::Result<ToolProcess> start(const ToolCommand& cmd);

    ToolProcess() = default;
    ToolProcess(ToolProcess&& o) noexcept;
    ToolProcess& operator=(ToolProcess&& o) noexcept;
    ~ToolProcess();

    pid_t pid() const { return pid_; }
    // The read end of standard output (-1 when not captured or taken); stays owned here.
    int out_fd() const { return out_fd_; }
    // Hands the read end over to the caller, who closes it.
    int take_out();
    void close_out();
    // Kills the process group (the child stays unreaped until wait).
    void terminate();
    // Waits until the child has exited and reaps it.
    void wait();
    // Waits at most limit for the child to exit by itself, then kills it; reaps it either way.
    void wait_or_terminate(std::chrono::milliseconds limit);

private:
    void finish();
    pid_t pid_ = -1;
    int out_fd_ = -1;
};

}  // namespace ruze::core
