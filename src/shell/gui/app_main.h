// The program's whole life in its window: log and panic hook first, then the window and the
// application, then the event loop. The executable's main is this call.
#pragma once

#include <functional>
#include <string>

#include "core/app_state.h"
#include "shell/gui/gui_host.h"

namespace ruze::shell {

// Called on the main thread once the application is built, before the page loads. The test
// programs that run the whole application use it to drive commands.
using AppStarted = std::function<void(std::shared_ptr<core::AppState> app, GuiHost& host)>;

// Runs the application and ends the process with its exit code.
[[noreturn]] void run_app(int argc, char** argv, const std::string& version, const AppStarted& started = {});

}  // namespace ruze::shell
