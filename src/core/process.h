// Running the command-line tools (ffmpeg, ffprobe, yt-dlp) as child processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/result.h"

namespace ruze::ingest {

enum class Stream { Null, Capture };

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
};

struct ToolRun {
    enum class Outcome { Exited, StartFailed, WaitFailed, Aborted };
    Outcome outcome = Outcome::StartFailed;
    int exit_code = -1;  // the exit status; 128 + signal number when a signal ended the child
    std::string error;   // the system's text for StartFailed and WaitFailed
    std::string out;
    std::string err;
    bool out_truncated = false;

    bool exited() const { return outcome == Outcome::Exited; }
    bool succeeded() const { return exited() && exit_code == 0; }
};

// Starts the tool in a process group of its own with standard input from /dev/null, reads its
// pipes while it runs and reaps it. When stop is requested the whole group is killed and the
// run answers Aborted. Blocks the calling thread until the child has been reaped.
ToolRun run_tool(const ToolCommand& cmd, std::stop_token stop = {});

// run_tool that gives up after limit: the group is killed and the run answers Aborted.
ToolRun run_tool_for(const ToolCommand& cmd, std::chrono::milliseconds limit);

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
