/*
 * Keeps one process-wide set of desktop callbacks behind a mutex and runs the clipboard, folder
 * and quit commands on top of it. Clipboard writes call back on the caller's thread, while a
 * folder pick answers later from a detached one. Quitting may first stop the jobs, then hands over
 * to the host.
 */
#include "commands/app_commands.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "ingest/job_registry.h"
#include "core/process.h"
#include "core/exit_flags.h"

namespace ruze::commands {

namespace {
std::mutex services_mutex;
DesktopServices& services() {
    static DesktopServices s;
    return s;
}
// Hands out a copy, so a callback runs without the mutex and a long open dialog can't hold up
// set_desktop_services.
DesktopServices current_services() {
    std::lock_guard lock(services_mutex);
    return services();
}
}  // namespace

void set_desktop_services(DesktopServices s) {
    std::lock_guard lock(services_mutex);
    services() = std::move(s);
}

core::CommandResult write_clipboard(std::string_view text) {
    DesktopServices s = current_services();
    if (!s.write_clipboard)
        return core::CommandResult::error(
            "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard");
    std::string err = s.write_clipboard(text);
    if (!err.empty()) return core::CommandResult::error(std::move(err));
    return core::CommandResult::null();
}

void pick_directory(std::optional<std::string> current, core::Reply reply) {
    DesktopServices s = current_services();
    std::string start = current.value_or("");
    // The dialog waits for the operator; it gets a thread of its own, not a runtime worker.
    std::thread([pick = std::move(s.pick_folder), start = std::move(start), reply = std::move(reply)] {
        // Stays empty both on cancel and with no chooser installed, so either way the reply is a
        // successful null.
        std::optional<std::string> chosen;
        if (pick) chosen = pick(start);
        if (chosen)
            reply(true, model::json::quoted(*chosen));
        else
            reply(true, "null");
    }).detach();
}

void kill_jobs_and_wait() {
    ingest::abort_all_jobs();
    // The count is read before each sleep, so with no jobs left this returns at once; 40 x 25 ms
    // is about one second. A job ending during the last sleep is caught by the check after the
    // loop.
    for (int i = 0; i < 40; ++i) {
        if (ingest::registered_job_count() == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Jobs that did not wind down in time: their tools must not outlive the exit.
    if (ingest::registered_job_count() > 0) core::kill_all_tool_processes();
}

core::CommandResult quit_app(core::Host& host, bool kill) {
    // Set before the wait, so whatever reads the flag meanwhile already finds the exit confirmed.
    core::exit_confirmed.store(true);
    if (kill) kill_jobs_and_wait();
    host.exit(0);
    return core::CommandResult::null();
}

}  // namespace ruze::commands
