// Running the command-line tools (ffmpeg, ffprobe, yt-dlp) as child processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/result.h"

namespace ruze::ingest {

enum class Stream { Null, Capture };

// How long a run may go on: a time limit from its start, and a stall limit since its captured
// output last moved (for the long runs, an encode or a download, that may take as long as they
// show progress). Zero: no such limit.
struct RunLimits {
    std::chrono::milliseconds total{0};
    std::chrono::milliseconds stall{0};
};

enum class LimitHit { None, Total, Stall };

// Which limit a run has reached at `now`, having started at `started` and last read output at
// `last_output`.
LimitHit limit_reached(const RunLimits& limits, std::chrono::steady_clock::time_point started,
                       std::chrono::steady_clock::time_point last_output, std::chrono::steady_clock::time_point now);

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
    // Past either limit the whole group is killed and the run answers TimedOut.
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

// run_tool with a time limit of limit (in place of the command's own).
ToolRun run_tool_for(ToolCommand cmd, std::chrono::milliseconds limit);

// Marks the text of every failure of a run stopped at its limit, so that the jobs can tell the
// operator of those alone.
inline constexpr std::string_view kStoppedAtTimeLimit = "stopped at its time limit";

// "stopped at its time limit: no answer within 30 s" or "...: no progress for 60 s".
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
    static Result<ToolProcess> start(const ToolCommand& cmd);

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

}  // namespace ruze::ingest
