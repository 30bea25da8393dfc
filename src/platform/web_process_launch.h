// WebKit's helper processes (the page's web process, the network process) started through a
// small launcher of ours. WebKit learns a helper's pid from the helper itself, over a socket,
// once the helper has loaded; a helper that dies before that (killed, or crashed while it
// loads) makes WebKit end the whole application with a fatal error. The launcher tells WebKit
// its pid before anything else, then becomes the helper (exec keeps the pid): a death after
// that is an ordinary end of the helper, which WebKit reports and the page survives. Started
// from the main thread, the helper also dies with the application.
#pragma once

#include <string>

namespace ruze::platform {

// From now on WebKit's helpers start through the launcher at this path (the file must be
// executable); returns false, and changes nothing, when it is not. Call once, before the first
// web view.
bool start_web_helpers_through(const std::string& launcher_path);

// The launcher beside the running executable, else the one this build made.
std::string web_helper_launcher_path();

// Kills the helpers started through the launcher that are still this process's children, at
// once: for an end that does not wait for WebKit to let them go. Any thread.
void kill_web_helpers();

}  // namespace ruze::platform
