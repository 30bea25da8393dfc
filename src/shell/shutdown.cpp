#include "shell/shutdown.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "core/detached_threads.h"
#include "core/exit_flags.h"
#include "ingest/job_lock.h"
#include "ingest/job_registry.h"
#include "ingest/job_runner.h"
#include "core/process.h"
#include "output/ndi_command.h"
#include "platform/child_process.h"
#include "platform/log.h"
#include "qzm/qzm_shm.h"
#include "playback/preview_player.h"
#include "qzm_sender/link_commands.h"
#include "shell/dispatcher.h"
#include "shell/runtime.h"

namespace ruze::shell {

namespace {

using Clock = std::chrono::steady_clock;

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// Ends the process when the shutdown overruns; names the step it was in.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit) {
        thread_ = std::thread([this, until = Clock::now() + limit] {
            std::unique_lock lock(mutex_);
            if (cv_.wait_until(lock, until, [&] { return done_; })) return;
            std::vector<std::string> pending = not_stopped_;
            pending.push_back(step_);
            platform::log::error("[shutdown] did not stop in time: " + joined(pending) + "; ending the process");
            leave_process_at_once(kShutdownCutShortStatus, pending);
        });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void step(std::string name) {
        std::lock_guard lock(mutex_);
        step_ = std::move(name);
    }
    void failed(std::string name) {
        std::lock_guard lock(mutex_);
        not_stopped_.push_back(std::move(name));
    }
    std::vector<std::string> not_stopped() {
        std::lock_guard lock(mutex_);
        return not_stopped_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::string step_ = "start";
    std::vector<std::string> not_stopped_;
    std::thread thread_;
};

}  // namespace

std::vector<std::string> shutdown_app(core::AppState& app, std::chrono::milliseconds limit) {
    Watchdog dog(limit);
    // The steps share one deadline, short of the watchdog's, so that a part that hangs is named
    // and the rest still run.
    const auto deadline = Clock::now() + limit * 4 / 5;
    auto check = [&](const char* name, bool stopped) {
        if (!stopped) dog.failed(name);
    };

    dog.step("commands");
    core::stopping.store(true);
    stop_taking_commands();
    // A titler feed ends at its next tick once the play it follows is no longer the latest.
    if (app.play_generation) app.play_generation->fetch_add(1);
    // First, so that no later step that overruns costs a change: the coalesced save still asked
    // for is made now, and a command still running saves its own change at once from here on.
    dog.step("library saves");
    if (app.library_saves) app.library_saves->stop();
    if (app.volume_saves) app.volume_saves->stop();  // after: the library's last save emptied its list
    dog.step("API server");
    app.api_server.reset();

    // Jobs left running (or never asked about) end with the application; their tools die first,
    // so that their waits return.
    dog.step("jobs");
    ingest::abort_all_jobs();
    core::kill_all_tool_processes();
    check("jobs", ingest::job_lanes().stop(deadline));

    dog.step("program link sender");
    check("program link sender", qzm_sender::stop_qzm_sender(app.qzm_program, deadline));
    dog.step("audio link sender");
    check("audio link sender", qzm_sender::stop_qzm_sender(app.qzm_audio, deadline));
    dog.step("NDI output");
    check("NDI output", !app.ndi.state || app.ndi.state->stop(deadline));
    // Decode threads end with their clips; background decodes, titler and webhook posts finish
    // their bounded work.
    dog.step("worker threads");
    if (auto running = core::wait_detached_threads(deadline); !running.empty())
        dog.failed("worker threads: " + joined(running));

    dog.step("child processes");
    check("child processes", platform::kill_all_children_and_wait(deadline));
    dog.step("command pools");
    stop_command_pools();
    // Last, once no command can reach it: the player's own threads end with it.
    dog.step("preview player");
    if (app.preview_player) app.preview_player->stop_if_free();
    app.preview_player.reset();
    dog.step("done");

    std::vector<std::string> left = dog.not_stopped();
    if (left.empty())
        platform::log::info("[shutdown] stopped in order");
    else
        platform::log::warn("[shutdown] not stopped: " + joined(left));
    return left;
}

namespace {
std::atomic<void (*)()> g_last{nullptr};

void run_last() {
    if (void (*last)() = g_last.exchange(nullptr)) last();
}
}  // namespace

void on_leaving(void (*last)()) { g_last.store(last); }

void leave_process(int exit_code, const std::vector<std::string>& not_stopped) {
    if (!not_stopped.empty()) leave_process_at_once(exit_code, not_stopped);
    run_last();
    // The static destructors join threads of their own (the webhook posts' workers): one that
    // holds on must not keep the process.
    std::thread([] {
        std::this_thread::sleep_for(kExitLimit);
        platform::log::error("[shutdown] the exit did not end in time; ending the process");
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(kShutdownCutShortStatus);
    }).detach();
    std::exit(exit_code);
}

void leave_nothing_behind() {
    run_last();
    // What the steps that did not end would have removed: nothing of ours stays on the machine
    // (the tools die with the process: their parent-death signal).
    ingest::remove_all_job_locks();
    qzm::qzm_shm_unlink_live_rings();
}

void leave_process_at_once(int exit_code, const std::vector<std::string>& not_stopped) {
    leave_nothing_behind();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(not_stopped.empty() ? exit_code : kShutdownCutShortStatus);
}

}  // namespace ruze::shell
