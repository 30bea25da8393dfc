/*
 * Ties the player's libmpv handle to a widget under the page, and installs a preview target
 * whether or not the surface could be made.
 */
#include "shell/gui/preview_picture.h"

#include "platform/gui_main_thread.h"
#include "platform/log.h"
#include "platform/preview_surface.h"
#include "platform/preview_target.h"

namespace ruze::shell {

void attach_preview_picture(GuiHost& host, playback::PreviewPlayer& player) {
    if (!platform::check_gtk_main_thread("attach_preview_picture")) return;
    int code = 0;
    std::shared_ptr<platform::PreviewSurface> surface = platform::PreviewSurface::create(player.handle(), &code);
    if (!surface) {
        platform::log::error("mpv render context: " + playback::MpvError{playback::MpvError::Kind::Raw, code,
                                                                         0}.describe());
        // Every call of this target returns the creation error captured here.
        platform::install_preview_target([code](mpv_handle*, std::int64_t) { return code; });
        return;
    }
    host.set_picture_layer(surface->widget());
    // The captured shared_ptr keeps the surface alive after this function returns, as long as the
    // target is held.
    platform::install_preview_target([surface](mpv_handle*, std::int64_t) { return surface->attach(); });
}

}  // namespace ruze::shell
