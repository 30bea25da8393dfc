// The whole application, driven by its standard input: each line "command {json args}" goes
// through the dispatcher on the window thread, as the page's calls do, and its answer comes back
// on standard output as "ok|err command json". Used by the whole-application preview test.
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "playback/preview_player.h"
#include "shell/dispatcher.h"
#include "shell/gui/app_main.h"

int main(int argc, char** argv) {
    using namespace ruze;
    shell::run_app(argc, argv, "0.0.0-test", [](std::shared_ptr<core::AppState> app, shell::GuiHost& host) {
        // At exit, after the window has gone and the application has stopped: the player's state,
        // as "state exit \"...\"". The driver keeps the player so that it can still be asked.
        static std::shared_ptr<playback::PreviewPlayer> kept = app->preview_player;
        std::atexit([] {
            std::cout << "state exit \"" << playback::preview_state_text(kept->state()) << '"' << std::endl;
        });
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
