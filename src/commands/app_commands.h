// Commands that touch the desktop rather than the library: clipboard, folder picker, quit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/frame.h"

namespace ruze::commands {

// The desktop's clipboard and folder chooser, installed by the windowed application; a headless
// host leaves them empty (no clipboard: an error; no chooser: null).
struct DesktopServices {
    // Returns "" on success, else the error text for the page.
    std::function<std::string(std::string_view)> write_clipboard;
    // Blocks its (non-main) calling thread; nullopt when cancelled or no dialog could be shown.
    std::function<std::optional<std::string>(const std::string&)> pick_folder;
};
void set_desktop_services(DesktopServices services);

// Runs on the window thread.
core::CommandResult write_clipboard(std::string_view text);

// Shows the chooser on a thread of its own and answers the chosen path or null there; returns at
// once. An empty current means no starting folder.
void pick_directory(std::optional<std::string> current, core::Reply reply);

// Marks the exit as confirmed, optionally stops the jobs (waiting at most 40 x 25 ms), then asks
// the host to exit with code 0.
core::CommandResult quit_app(core::Host& host, bool kill);

// abort_all_jobs, then up to 40 polls of the job count with 25 ms sleeps while jobs remain.
void kill_jobs_and_wait();

}  // namespace ruze::commands
