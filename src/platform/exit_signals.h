// SIGTERM, SIGINT, SIGHUP and SIGQUIT as requests to end the application in order, heard on a
// thread of ours rather than inside a signal handler.
#pragma once

#include <csignal>
#include <functional>

namespace ruze::platform {

inline constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Installs the handlers (once; a later call replaces the callback). Each signal calls on_signal
// with its number on the watcher thread. The signal mask is left alone, so children and the
// web view's processes start with the usual one.
void on_exit_signals(std::function<void(int signal)> on_signal);

}  // namespace ruze::platform
