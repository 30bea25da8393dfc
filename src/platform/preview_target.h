// Where the preview player's picture goes. Before each load the player hands libmpv its drawing
// target. Without a window side libmpv gets the main window's native handle as "wid" and draws
// there itself; the GTK window installs its own target instead, a widget beneath the transparent
// page that libmpv's render API draws into (a child window drawn through "wid" would not show
// through the web view).
#pragma once

#include <cstdint>
#include <functional>

struct mpv_handle;

namespace ruze::platform {

// Returns 0, or libmpv's (negative) error code. Called with the player's lock held: it must
// never wait for the window thread.
using PreviewTarget = std::function<int(mpv_handle* mpv, std::int64_t window_handle)>;

// Replaces the process-wide target; an empty function restores the "wid" default.
void install_preview_target(PreviewTarget target);

// Hands libmpv the drawing target for the window with this native handle.
int hand_preview_target(mpv_handle* mpv, std::int64_t window_handle);

}  // namespace ruze::platform
