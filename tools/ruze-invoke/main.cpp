// ruze-invoke: runs one command of the application's command set against a data folder, without
// a window.
//
//   LOCALAPPDATA=/some/dir ruze-invoke get_full_state '{}'
//   ruze-invoke --data /some/dir [--wait-jobs] rename_scene '{"id":"...","name":"Live"}'
//
// The library lives in $LOCALAPPDATA/dorv-ruze, as for the application; --data DIR sets
// LOCALAPPDATA to DIR. Events are printed to stderr, one JSON line each. The result is printed
// to stdout as compact JSON; an error's text goes to stderr and the exit status is 1.
// --wait-jobs waits until no background job runs before exiting. Before it exits, everything the
// start-up began stops in order, as at the application's end; SIGTERM or SIGINT cut the wait
// short and end it that way with status 128 + the signal.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ingest/job_registry.h"
#include "model/state_store.h"
#include "platform/exit_signals.h"
#include "platform/log.h"
#include "platform/panic.h"
#include "shell/dispatcher.h"
#include "shell/headless_host.h"
#include "shell/shutdown.h"
#include "shell/startup.h"

namespace {

int usage() {
    std::fputs("usage: ruze-invoke [--data DIR] [--wait-jobs] COMMAND [JSON-ARGS]\n"
               "  Runs one command against the library in $LOCALAPPDATA/dorv-ruze, e.g.\n"
               "    LOCALAPPDATA=/some/dir ruze-invoke get_full_state '{}'\n"
               "  --data DIR    use DIR as LOCALAPPDATA\n"
               "  --wait-jobs   wait until no background job runs before exiting\n"
               "  The result goes to stdout as compact JSON; an error's text to stderr (exit status 1);\n"
               "  events to stderr, one {\"event\":..,\"payload\":..} line each.\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool wait_jobs = false;
    const char* command = nullptr;
    std::string args = "{}";
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--data") == 0) {
            if (i + 1 >= argc) return usage();
            ::setenv("LOCALAPPDATA", argv[++i], 1);
        } else if (std::strcmp(argv[i], "--wait-jobs") == 0) {
            wait_jobs = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage();
            return 0;
        } else {
            break;
        }
    }
    if (i >= argc) return usage();
    command = argv[i++];
    if (i < argc) args = argv[i++];
    if (i < argc) return usage();

    // Not beside a running application, nor another run of this tool: each would write the
    // state file over the other's.
    ruze::shell::hold_data_folder("ruze-invoke");
    ruze::platform::install_panic_hook();
    ruze::platform::log::open_file(ruze::model::log_file_path());

    ruze::shell::HeadlessHost host(stderr);
    std::shared_ptr<ruze::core::AppState> app = ruze::shell::setup_app(host);

    std::mutex m;
    std::condition_variable cv;
    std::optional<std::pair<bool, std::string>> answer;
    std::optional<int> signalled;
    // SIGTERM, SIGINT, SIGHUP and SIGQUIT stop the wait; the shutdown below runs all the same.
    ruze::platform::on_exit_signals([&](int sig) {
        std::lock_guard lock(m);
        if (!signalled) signalled = sig;
        cv.notify_all();
    });
    const bool handled = ruze::shell::invoke_handler(*app, host, command, args, [&](bool ok, std::string json) {
        std::lock_guard lock(m);
        if (!answer) answer.emplace(ok, std::move(json));
        cv.notify_all();
    });
    if (!handled) {
        std::fprintf(stderr, "%s\n", ruze::shell::command_not_found_text(command).c_str());
        ruze::shell::leave_process(1, ruze::shell::shutdown_app(*app));
    }
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return answer.has_value() || signalled.has_value(); });
        if (wait_jobs)
            while (ruze::ingest::running_job_count() > 0 && !signalled)
                cv.wait_for(lock, std::chrono::milliseconds(25));
    }

    int status = 0;
    std::unique_lock lock(m);
    if (signalled) {
        status = 128 + *signalled;
    } else if (answer->first) {
        std::printf("%s\n", answer->second.c_str());
    } else {
        // The error value is a JSON string: print its text.
        auto err = nlohmann::json::parse(answer->second, nullptr, false);
        std::fprintf(stderr, "%s\n", err.is_string() ? err.get<std::string>().c_str() : answer->second.c_str());
        status = 1;
    }
    lock.unlock();
    std::fflush(stdout);
    if (auto code = host.exit_code(); code && status == 0) status = *code;
    // Jobs, tools, link senders and the NDI output end here, before the host they report to goes.
    ruze::shell::leave_process(status, ruze::shell::shutdown_app(*app));
}
