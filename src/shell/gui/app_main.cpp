#include "shell/gui/app_main.h"

#include <gtk/gtk.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "commands/app_commands.h"
#include "core/exit_flags.h"
#include "core/on_air.h"
#include "model/state_store.h"
#include "playback/preview_player.h"
#include "platform/clipboard.h"
#include "platform/display_loss.h"
#include "platform/exit_signals.h"
#include "platform/folder_dialog.h"
#include "platform/gui_invoke_key.h"
#include "platform/log.h"
#include "platform/panic.h"
#include "platform/web_process_launch.h"
#include "shell/dispatcher.h"
#include "shell/exit_handling.h"
#include "shell/gui/preview_picture.h"
#include "shell/shutdown.h"
#include "shell/startup.h"

namespace ruze::shell {

void run_app(int argc, char** argv, const std::string& version, const AppStarted& started) {
    const std::string log_path = model::log_file_path();
    // One application per data folder, before anything is written into it (the log included).
    hold_data_folder("dorv-ruze");
    if (std::string err = platform::log::open_file(log_path); !err.empty()) platform::panic("open log file: " + err);
    platform::install_panic_hook();
    platform::on_panic(leave_nothing_behind);
    platform::log::info("dorv-ruze starting \xE2\x80\x94 log: " + log_path);

    const std::string key = platform::make_invoke_key();
    if (key.empty()) platform::panic("invoke key: the system's random generator failed");

    // WebKit's helper processes start through our launcher, so that one that dies while it starts
    // is the page's ordinary end, not the application's.
    const std::string launcher = platform::web_helper_launcher_path();
    if (platform::start_web_helpers_through(launcher))
        on_leaving(platform::kill_web_helpers);
    else
        platform::log::warn("[shell] the web helper launcher " + launcher +
                            " is missing: a page process that dies while it starts ends the application");

    // The preview player draws into this window through X11.
    gdk_set_allowed_backends("x11");
    g_set_prgname("dorv-ruze");
    if (!gtk_init_check(&argc, &argv)) platform::panic("build failed: cannot open the display");
    // libmpv needs C number formatting; gtk_init set the locale from the environment.
    std::setlocale(LC_NUMERIC, "C");
    // The page's clipboard and folder chooser are the desktop's own.
    commands::set_desktop_services({platform::write_clipboard_text, platform::pick_folder});

    GuiHostOptions options;
    options.invoke_key = key;
    options.version = version;
    GuiHost host(options);
    if (std::string err = host.create_main_window(); !err.empty()) platform::panic("build failed: " + err);

    std::shared_ptr<core::AppState> app = setup_app(host);
    attach_preview_picture(host, *app->preview_player);
    host.set_invoke_handler([app, &host](std::string_view name, std::string args, core::Reply reply) {
        return invoke_handler(*app, host, name, std::move(args), std::move(reply));
    });
    host.set_close_handler([app, &host] { return on_window_close_requested(*app, host); });
    host.set_after_close_handler([app] { stop_preview_on_close(*app); });
    host.set_exit_handler([app, &host] { return on_run_event(*app, host); });
    // The page that comes back after its web process died tells the operator so, once.
    host.set_page_lost_handler([app] {
        if (app->on_air) app->on_air->page_process_died();
    });

    // SIGTERM, SIGINT, SIGHUP and SIGQUIT end the application as quit_app does: nobody is left
    // to answer a question about running jobs, so none is asked. The status says which signal
    // ended it (128 + its number, as a shell reports a process it ended), so that a script or a
    // service manager tells it from the operator's own quit.
    platform::on_exit_signals([&host](int sig) {
        core::exit_confirmed.store(true);
        host.exit(128 + sig);
    });
    // A lost display ends it in order too, from inside the toolkit's call that found the loss:
    // the loop cannot run again, and no window object may be touched. The window's own steps
    // (its destruction, the preview picture's) are left to the process's end. The application
    // lives as long as the process (this function never returns), so the handler, which is kept
    // until the static destructors, holds it by address only.
    platform::on_display_lost([state = app.get()](const std::string& display) {
        platform::log::error("[shutdown] the display " + display + " was lost: ending the application");
        core::exit_confirmed.store(true);
        // The player's picture still renders into the window's widget, which cannot be
        // destroyed now: the player is stopped but not torn down, and ends with the process.
        std::shared_ptr<playback::PreviewPlayer> player = state->preview_player;
        const std::vector<std::string> left = shutdown_app(*state);
        leave_process_at_once(kWindowLostStatus, left);
    });

    if (started) started(app, host);
    host.load_page();
    const int code = host.run();
    // The outputs, jobs, tools and threads stop in order before the process leaves, so that no
    // thread of ours runs under the static destructors; a part that hangs is named in the log
    // and the process ends at the deadline all the same. The window's host stays as it is.
    leave_process(code, shutdown_app(*app));
}

}  // namespace ruze::shell
