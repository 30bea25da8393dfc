// Hand-off of work to the GTK main thread (the thread that runs the default main context), and
// the check that GTK, WebKit and JavaScriptCore objects are touched on that thread alone.
#pragma once

#include <functional>

namespace ruze::platform {

// Queues fn to run on the GTK main thread from the default main context. Thread-safe. fn is
// destroyed there as well, so a capture that holds GUI objects is released on that thread.
void post_to_gtk_main(std::function<void()> fn);

// Whether the calling thread is the GTK main thread (the process's initial thread, which runs
// the default main context).
bool on_gtk_main_thread();

// The guard at each entry point that touches GUI objects; `where` names it. Off the main thread
// the call is logged as an error and, when the checks are fatal, the process aborts with that
// text on standard error. Returns whether the caller is on the main thread: the entry point then
// leaves every GUI object alone.
bool check_gtk_main_thread(const char* where);

// Fatal checks are the default of builds configured with RUZE_FATAL_THREAD_CHECKS (the test
// command's builds); elsewhere a violation is logged and refused.
void set_thread_checks_fatal(bool fatal);
bool thread_checks_fatal();

}  // namespace ruze::platform
