/*
 * Decides whether a window close or an exit may go ahead while jobs run, and whether a dead page
 * is loaded again. Both request handlers share handle_request, which weighs the job count against
 * two global flags. It stops the jobs itself where needed, so false always means the caller may
 * proceed.
 */
#include "shell/exit_handling.h"

#include <string>

#include "commands/app_commands.h"
#include "ingest/job_registry.h"
#include "platform/log.h"
#include "core/events.h"
#include "core/exit_flags.h"
#include "playback/preview_player.h"

namespace ruze::shell {

// Confirmation wins over running jobs, which are not stopped here: with 2 jobs, (true, 2, true)
// gives GoOn, (false, 2, false) KillThenGoOn and (false, 2, true) Prevent.
ExitDecision decide_exit(bool confirmed, std::size_t running_jobs, bool warn_at_exit) {
    if (confirmed) return ExitDecision::GoOn;
    if (running_jobs == 0) return ExitDecision::GoOn;
    if (!warn_at_exit) return ExitDecision::KillThenGoOn;
    return ExitDecision::Prevent;
}

void emit_confirm_exit_jobs(core::Host& host, std::size_t count) {
    host.emit(core::event::confirm_exit_jobs, std::to_string(count));
}

namespace {
// Returns true to prevent. allow_prevent is false when no page could answer the question.
bool handle_request(core::Host& host, bool allow_prevent) {
    const std::size_t count = ingest::running_job_count();
    switch (decide_exit(core::exit_confirmed.load(), count, core::exit_warning.load())) {
        case ExitDecision::GoOn: return false;
        case ExitDecision::KillThenGoOn: commands::kill_jobs_and_wait(); return false;
        case ExitDecision::Prevent:
            if (!allow_prevent) {
                platform::log::warn("exit requested with no window left while " + std::to_string(count) +
                          " job(s) run: stopping them");
                commands::kill_jobs_and_wait();
                return false;
            }
            emit_confirm_exit_jobs(host, count);
            return true;
    }
    return false;
}
}  // namespace

bool on_window_close_requested(core::AppState&, core::Host& host) { return handle_request(host, true); }

bool on_run_event(core::AppState&, core::Host& host) { return handle_request(host, host.window_count() > 0); }

void stop_preview_on_close(core::AppState& app) {
    // A busy player or a failed stop never holds the close back.
    if (app.preview_player) app.preview_player->stop_if_free();
}

// The new death counts too. Deaths at 0, 30 and 59 s leave three entries, so 3 < 3 gives up; a
// third at 60 s drops the first and reloads.
bool PageDeaths::reload_after(TimePoint now) {
    recent_.push_back(now);
    while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
    return recent_.size() < kLimit;
}

}  // namespace ruze::shell
