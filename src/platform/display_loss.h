// The loss of the X display (its server ended, the connection broken) as a request to end the
// application in order. Xlib reports it to its I/O error handler on the thread whose call found
// the connection gone (the GTK main thread, the only one that talks to the display here) and
// then ends the process; the toolkit's own handler ends it at once, with none of our steps run.
#pragma once

#include <functional>
#include <string>

namespace ruze::platform {

// Installs our handler in place of the toolkit's (after gtk_init). on_lost runs once, on the GTK
// main thread once a call there finds the loss (another thread that finds it first waits), with
// the display's name; it must end the process (if it returns, the process ends with status 1).
// From then on no window object may be used: their display is gone, and a later call that
// reaches it only fails.
void on_display_lost(std::function<void(const std::string& display)> on_lost);

}  // namespace ruze::platform
