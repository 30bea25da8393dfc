// The titler's side of the application state, as the commands that fire, pause and stop clips
// read and change it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/integrations.h"

namespace ruze::core {

// The titler's address, when one has announced itself.
inline std::optional<std::string> titler_url(AppState& app) {
    if (!app.titler_url) return std::nullopt;
    std::lock_guard lock(app.titler_url->mutex);
    return app.titler_url->value;
}

inline std::string titler_sender(AppState& app) {
    if (!app.live_settings) return titler_sender_id("");
    std::lock_guard lock(app.live_settings->mutex);
    return titler_sender_id(app.live_settings->value.announce_name);
}

// Moves the play generation on; a running titler feed ends when it next wakes.
inline std::uint64_t next_play_generation(AppState& app) {
    if (!app.play_generation) return 0;
    return app.play_generation->fetch_add(1) + 1;
}

// The clip is forgotten, the generation moves on and a known titler gets its clearing update.
// With `only_clip`, only when that clip is the titler's.
inline void end_titler_feed(AppState& app, const std::optional<std::string>& only_clip = std::nullopt) {
    if (app.titler_clip) {
        std::lock_guard lock(app.titler_clip->mutex);
        if (only_clip && app.titler_clip->value != *only_clip) return;
        app.titler_clip->value.reset();
    } else if (only_clip) {
        return;
    }
    next_play_generation(app);
    if (auto url = titler_url(app)) integrations()->post_titler_final(std::move(*url), titler_sender(app));
}

}  // namespace ruze::core
