// Process-wide exit flags, read by the window thread's exit handling without any lock.
#pragma once

#include <atomic>

namespace ruze::core {

// Set once by quit_app; from then on every close and exit request goes through.
inline std::atomic<bool> exit_confirmed{false};
// Mirrors the live warn_jobs_at_exit; written by start-up and by update_settings.
inline std::atomic<bool> exit_warning{true};
// Set once when the application's shutdown begins: long-lived listeners end.
inline std::atomic<bool> stopping{false};

}  // namespace ruze::core
