#include "commands/clip_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/on_air.h"
#include "ingest/folders.h"

namespace ruze::commands {

namespace {

core::CommandResult media_not_found() { return core::CommandResult::error("media not found"); }

// The frame's edit of the first clip with the id, unless a call sent after this one has already
// set the field: then the later value stands, and the call is answered once a save holding it is
// on disk, as that call is: an answer never comes before the change that stands is saved.
template <class Change>
core::CommandResult edit_media(core::AppState& app, const std::string& id, core::ClipField field,
                               core::CallOrder order, Change&& change) {
    return edit_library(app, [&](model::State& s) -> std::optional<core::CommandResult> {
        model::MediaItem* m = model::find_media(s, id);
        if (!m) return media_not_found();
        if (core::take_turn(*app.library, id, field, order)) change(*m);
        return std::nullopt;
    });
}

void set_flag(const std::shared_ptr<core::Locked<std::unordered_map<std::string, bool>>>& table,
              const std::string& id, bool enabled) {
    if (!table) return;
    std::lock_guard lock(table->mutex);
    table->value[id] = enabled;
}

}  // namespace

core::CommandResult rename_media(core::AppState& app, const std::string& id, const std::string& name,
                                 core::CallOrder order) {
    return edit_media(app, id, core::ClipField::Name, order, [&](model::MediaItem& m) { m.name = name; });
}

core::CommandResult set_in_marker(core::AppState& app, const std::string& id, double secs, core::CallOrder order) {
    return edit_media(app, id, core::ClipField::InMarker, order, [&](model::MediaItem& m) { m.in_marker_secs = secs; });
}

core::CommandResult set_out_marker(core::AppState& app, const std::string& id, double secs, core::CallOrder order) {
    return edit_media(app, id, core::ClipField::OutMarker, order,
                      [&](model::MediaItem& m) { m.out_marker_secs = secs; });
}

core::CommandResult clear_markers(core::AppState& app, const std::string& id, core::CallOrder order) {
    return edit_library(app, [&](model::State& s) -> std::optional<core::CommandResult> {
        model::MediaItem* m = model::find_media(s, id);
        if (!m) return media_not_found();
        // Each marker goes unless a later call has set it.
        const bool in = core::take_turn(*app.library, id, core::ClipField::InMarker, order);
        const bool out = core::take_turn(*app.library, id, core::ClipField::OutMarker, order);
        if (in) m->in_marker_secs.reset();
        if (out) m->out_marker_secs.reset();
        return std::nullopt;
    });
}

namespace {

// An existing regular file that starts like a JPEG, PNG, GIF, WebP or BMP picture. The file
// route serves a clip's thumbnail, so any other file named here would become readable through it.
bool is_image_file(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    unsigned char h[12] = {};
    ssize_t n = ::read(fd, h, sizeof h);
    ::close(fd);
    auto starts = [&](std::string_view magic, std::size_t at = 0) {
        return n >= static_cast<ssize_t>(at + magic.size()) && std::memcmp(h + at, magic.data(), magic.size()) == 0;
    };
    return starts("\xFF\xD8\xFF") || starts("\x89PNG\r\n\x1A\n") || starts("GIF87a") || starts("GIF89a") ||
           (starts("RIFF") && starts("WEBP", 8)) || starts("BM");
}

}  // namespace

core::CommandResult set_thumbnail(core::AppState& app, const std::string& id, const std::string& path,
                                  core::CallOrder order) {
    if (!is_image_file(path)) return core::CommandResult::error("not an image file: " + path);
    return edit_media(app, id, core::ClipField::Thumbnail, order,
                      [&](model::MediaItem& m) { m.thumbnail_path = path; });
}

core::CommandResult reset_thumbnail(core::AppState& app, const std::string& id, core::CallOrder order) {
    return edit_media(app, id, core::ClipField::Thumbnail, order,
                      [](model::MediaItem& m) { m.thumbnail_path.reset(); });
}

core::CommandResult update_tags(core::AppState& app, const std::string& id, const std::vector<std::string>& tags,
                                core::CallOrder order) {
    return edit_media(app, id, core::ClipField::Tags, order, [&](model::MediaItem& m) { m.tags = tags; });
}

core::CommandResult set_loop_mode(core::AppState& app, const std::string& id, bool enabled, core::CallOrder order) {
    return edit_media(app, id, core::ClipField::Loop, order, [&](model::MediaItem& m) {
        m.loop_mode = enabled;
        // Still under the library lock, so the tables follow the calls in the order they were
        // sent; one table lock at a time: the sender that plays the clip, then NDI.
        const core::QzmHandle& sender = m.kind == model::MediaKind::LocalAudio ? app.qzm_audio : app.qzm_program;
        set_flag(sender.loop_flags, id, enabled);
        set_flag(app.ndi.loop_flags, id, enabled);
        if (app.on_air) app.on_air->set_loop(id, enabled);
    });
}

core::CommandResult remove_media(core::AppState& app, const std::string& id) {
    std::string proxy_folder;
    {
        std::lock_guard lock(app.live_settings->mutex);
        proxy_folder = ingest::folder_for_reading(app.live_settings->value.proxy_media_path,
                                                  ingest::MediaFolder::Proxies);
    }
    // The id is only ever a plain name inside the proxy folder; unlink never removes a folder.
    if (model::id_is_safe_file_stem(id) && id.find('\\') == std::string::npos && id.find(':') == std::string::npos)
        (void)::unlink(model::peaks_file_path(proxy_folder, id).c_str());

    return edit_library(app, [&](model::State& s) -> std::optional<core::CommandResult> {
        std::erase_if(s.media, [&](const model::MediaItem& m) { return m.id == id; });
        for (model::Scene& scene : s.scenes) std::erase(scene.media_ids, id);
        return std::nullopt;
    });
}

}  // namespace ruze::commands
