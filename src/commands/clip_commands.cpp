#include "commands/clip_commands.h"

#include <unistd.h>

#include <algorithm>

namespace ruze::commands {

namespace {

CommandResult media_not_found() { return CommandResult::error("media not found"); }

// The frame's edit of the first clip with the id.
template <class Change>
CommandResult edit_media(shell::AppState& app, const std::string& id, Change&& change) {
    return edit_library(app, [&](State& s) -> std::optional<CommandResult> {
        MediaItem* m = find_media(s, id);
        if (!m) return media_not_found();
        change(*m);
        return std::nullopt;
    });
}

void set_flag(const std::shared_ptr<shell::Locked<std::unordered_map<std::string, bool>>>& table,
              const std::string& id, bool enabled) {
    if (!table) return;
    std::lock_guard lock(table->mutex);
    table->value[id] = enabled;
}

}  // namespace

CommandResult rename_media(shell::AppState& app, const std::string& id, const std::string& name) {
    return edit_media(app, id, [&](MediaItem& m) { m.name = name; });
}

CommandResult set_in_marker(shell::AppState& app, const std::string& id, double secs) {
    return edit_media(app, id, [&](MediaItem& m) { m.in_marker_secs = secs; });
}

CommandResult set_out_marker(shell::AppState& app, const std::string& id, double secs) {
    return edit_media(app, id, [&](MediaItem& m) { m.out_marker_secs = secs; });
}

CommandResult clear_markers(shell::AppState& app, const std::string& id) {
    return edit_media(app, id, [](MediaItem& m) {
        m.in_marker_secs.reset();
        m.out_marker_secs.reset();
    });
}

CommandResult set_thumbnail(shell::AppState& app, const std::string& id, const std::string& path) {
    return edit_media(app, id, [&](MediaItem& m) { m.thumbnail_path = path; });
}

CommandResult reset_thumbnail(shell::AppState& app, const std::string& id) {
    return edit_media(app, id, [](MediaItem& m) { m.thumbnail_path.reset(); });
}

CommandResult update_tags(shell::AppState& app, const std::string& id, const std::vector<std::string>& tags) {
    return edit_media(app, id, [&](MediaItem& m) { m.tags = tags; });
}

CommandResult set_loop_mode(shell::AppState& app, const std::string& id, bool enabled) {
    MediaKind kind = MediaKind::LocalVideo;
    bool found = false;
    CommandResult saved = edit_media(app, id, [&](MediaItem& m) {
        m.loop_mode = enabled;
        kind = m.kind;
        found = true;
    });
    if (!found) return saved;
    // After the library lock, one table lock at a time: the sender that plays the clip, then NDI.
    const shell::QzmHandle& sender = kind == MediaKind::LocalAudio ? app.qzm_audio : app.qzm_program;
    set_flag(sender.loop_flags, id, enabled);
    set_flag(app.ndi.loop_flags, id, enabled);
    return saved;
}

CommandResult remove_media(shell::AppState& app, const std::string& id) {
    std::string proxy_folder;
    {
        std::lock_guard lock(app.live_settings->mutex);
        proxy_folder = app.live_settings->value.proxy_media_path;
    }
    // The id is only ever a plain name inside the proxy folder; unlink never removes a folder.
    if (id_is_safe_file_stem(id) && id.find('\\') == std::string::npos && id.find(':') == std::string::npos)
        (void)::unlink(peaks_file_path(proxy_folder, id).c_str());

    return edit_library(app, [&](State& s) -> std::optional<CommandResult> {
        std::erase_if(s.media, [&](const MediaItem& m) { return m.id == id; });
        for (Scene& scene : s.scenes) std::erase(scene.media_ids, id);
        return std::nullopt;
    });
}

}  // namespace ruze::commands
