// The application's orderly end, the same for the window and for ruze-invoke: stop taking
// commands and API requests, end the jobs and their tools, end both link senders (StreamEnd to
// their receivers, rings and semaphores unlinked), end the NDI output (sender flushed and
// destroyed, runtime released), kill and reap every child process group, join the command
// pools. The library's pending coalesced save is made first, so that no step that overruns costs
// it. A watchdog ends the process anyway once the limit has passed, with a log line naming what
// had not stopped and the status kShutdownCutShortStatus.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.h"

namespace ruze::shell {

// The steps' limit. On a quiet machine they take well under a second; at a load of 40 to 80 on
// a few cores they were seen to take 3 s.
inline constexpr std::chrono::milliseconds kShutdownLimit{10000};
// What the process's own exit (static destructors, exit handlers) may take after the steps.
inline constexpr std::chrono::milliseconds kExitLimit{3000};

// The exit status of an end that did not stop everything in order (EX_SOFTWARE), whatever
// status the end would have had: a service manager or a script must not take it for a clean one.
inline constexpr int kShutdownCutShortStatus = 70;

// Runs the steps in order. Returns the names of the parts that did not stop in time (empty when
// all did: then the process may leave through exit, with no thread of ours left running). When
// the whole takes longer than limit, the watchdog logs and ends the process with
// kShutdownCutShortStatus.
std::vector<std::string> shutdown_app(core::AppState& app, std::chrono::milliseconds limit = kShutdownLimit);

// Called first by every way out below (and by the watchdog's), on the thread that leaves: for
// what must end with the process at once, whatever holds on to it (the page's helper processes).
void on_leaving(void (*last)());

// What every end removes, also one cut short or a panic's: the on_leaving step, the job lock
// files and the link's shared-memory rings with their semaphores.
void leave_nothing_behind();

// Leaves the process after shutdown_app: through exit with exit_code when everything stopped,
// else at once with kShutdownCutShortStatus (static destructors must not run under threads still
// going). The exit itself has kExitLimit: past it the process ends at once with
// kShutdownCutShortStatus and a log line.
[[noreturn]] void leave_process(int exit_code, const std::vector<std::string>& not_stopped);

// leave_process that never runs the static destructors and exit handlers: for an end whose
// display is gone, which the toolkit's own would still talk to.
[[noreturn]] void leave_process_at_once(int exit_code, const std::vector<std::string>& not_stopped);

}  // namespace ruze::shell
