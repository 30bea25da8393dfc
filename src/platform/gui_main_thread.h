// Hand-off of work to the GTK main thread (the thread that runs the default main context).
#pragma once

#include <functional>

namespace ruze::platform {

// Queues fn to run on the GTK main thread from the default main context. Thread-safe.
void post_to_gtk_main(std::function<void()> fn);

// Whether the calling thread is the GTK main thread (the process's initial thread, which runs
// the default main context).
bool on_gtk_main_thread();

}  // namespace ruze::platform
