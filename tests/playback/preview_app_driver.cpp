// The whole application, driven by its standard input: each line "command {json args}" goes
// through the dispatcher on the window thread, as the page's calls do, and its answer comes back
// on standard output as "ok|err command json". Used by the whole-application preview test.
#include <gtk/gtk.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "playback/preview_player.h"
#include "shell/dispatcher.h"
#include "shell/gui/app_main.h"

namespace {
// The player's state as the window went (after the close request's stop), told at exit.
std::string g_state_at_close = "window still open";
}  // namespace

int main(int argc, char** argv) {
    using namespace ruze;
    shell::run_app(argc, argv, "0.0.0-test", [](std::shared_ptr<core::AppState> app, shell::GuiHost& host) {
        // The driver holds no reference to the player: it ends in the application's shutdown, as
        // in the program itself. A player left to the static destructors would tear libmpv down
        // after the libraries it loaded (GPU drivers among them) have run their own exit code.
        g_signal_connect(host.window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* a = static_cast<core::AppState*>(data);
                             if (a->preview_player) g_state_at_close = playback::preview_state_text(a->preview_player->state());
                         }),
                         app.get());
        std::atexit([] { std::cout << "state exit \"" << g_state_at_close << '"' << std::endl; });
        std::thread([app, &host] {
            static std::mutex out;
            for (std::string line; std::getline(std::cin, line);) {
                const auto space = line.find(' ');
                const std::string name = line.substr(0, space);
                const std::string args = space == std::string::npos ? "{}" : line.substr(space + 1);
                host.run_on_main([app, &host, name, args] {
                    shell::invoke_handler(*app, host, name, args, [name](bool ok, std::string json) {
                        std::lock_guard lock(out);
                        std::cout << (ok ? "ok " : "err ") << name << ' ' << json << std::endl;
                    });
                });
            }
        }).detach();
    });
}
