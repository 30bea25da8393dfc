/*
 * Keeps one process-wide drawing target behind a mutex and calls it for the player, or sets
 * libmpv's "wid" when none is installed.
 */
#include "platform/preview_target.h"

#include <mpv/client.h>

#include <mutex>
#include <utility>

namespace ruze::platform {

namespace {
std::mutex target_mutex;
PreviewTarget& installed() {
    static PreviewTarget target;
    return target;
}
}  // namespace

void install_preview_target(PreviewTarget target) {
    std::lock_guard lock(target_mutex);
    installed() = std::move(target);
}

int hand_preview_target(mpv_handle* mpv, std::int64_t window_handle) {
    PreviewTarget target;
    {
        // Copied, then called unlocked, so a target may install another.
        std::lock_guard lock(target_mutex);
        target = installed();
    }
    if (target) return target(mpv, window_handle);
    int64_t wid = window_handle;
    return mpv_set_property(mpv, "wid", MPV_FORMAT_INT64, &wid);
}

}  // namespace ruze::platform
