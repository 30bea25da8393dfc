// The preview player's picture in the main window.
#pragma once

#include "playback/preview_player.h"
#include "shell/gui/gui_host.h"

namespace ruze::shell {

// Puts the player's picture beneath the page and makes it the drawing target that every load
// hands to libmpv. Main thread, after the main window exists and before the first load. When
// libmpv refuses the render context the failure is logged, and each load then fails with
// "mpv wid: {}" instead of letting libmpv open a window of its own.
void attach_preview_picture(GuiHost& host, playback::PreviewPlayer& player);

}  // namespace ruze::shell
