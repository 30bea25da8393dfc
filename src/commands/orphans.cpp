#include "commands/orphans.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>

#include "ingest/folders.h"
#include "ingest/job_registry.h"
#include "core/events.h"

namespace ruze::commands {

namespace {

namespace fs = std::filesystem;

// A path as its components: "a//b/./c/" and "a/b/c" are the same path; ".." is kept as a name.
struct PathKey {
    bool absolute = false;
    std::vector<std::string> parts;
    auto operator<=>(const PathKey&) const = default;
};

PathKey key_of(std::string_view path) {
    PathKey k;
    k.absolute = !path.empty() && path.front() == '/';
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") k.parts.emplace_back(part);
        i = j + 1;
    }
    return k;
}

bool has_parent_step(const PathKey& k) {
    for (const auto& p : k.parts)
        if (p == "..") return true;
    return false;
}

// Strictly below the folder; an empty folder text holds nothing.
bool lies_inside(const PathKey& path, const PathKey& folder) {
    if (folder.parts.empty() && !folder.absolute) return false;
    if (path.absolute != folder.absolute || path.parts.size() <= folder.parts.size()) return false;
    return std::equal(folder.parts.begin(), folder.parts.end(), path.parts.begin());
}

// "{8}-{4}-{4}-{4}-{12}" lower-case hexadecimal: the ids this program makes.
bool has_id_form(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

struct Entry {
    std::string path;  // folder joined with the name
    std::string stem;
    std::string ext;   // empty: none
};

// The folder's own regular files (after following links), in listing order.
std::vector<Entry> list_files(const std::string& folder) {
    std::vector<Entry> out;
    // A folder setting that climbs with ".." names some other folder than the program's own.
    if (folder.empty() || has_parent_step(key_of(folder))) return out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code sec;
        if (!fs::is_regular_file(fs::status(it->path(), sec)) || sec) continue;
        Entry e;
        e.path = folder.back() == '/' ? folder + name : folder + "/" + name;
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) {
            e.stem = name;
        } else {
            e.stem = name.substr(0, dot);
            e.ext = name.substr(dot + 1);
        }
        out.push_back(std::move(e));
    }
    return out;
}

bool is_remote(model::MediaKind k) {
    return k == model::MediaKind::YouTube || k == model::MediaKind::Vimeo || k == model::MediaKind::RemoteVideo;
}

bool is_regular_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A ".part" file may belong to a download that is writing it; yt-dlp names it after the site's
// video id, so no single one can be told apart: while any job runs or any clip is downloading,
// all are kept.
bool download_may_be_running(const model::State& state) {
    if (ingest::registered_job_count() > 0) return true;
    for (const auto& m : state.media)
        if (m.download_progress && !m.local_path && !m.stale) return true;
    return false;
}

// The three folders' files, read without any lock held.
struct FolderListing {
    std::vector<Entry> proxy, thumbs, downloads;
};

FolderListing list_folders(const std::string& proxy_folder, const std::string& thumbnail_folder,
                           const std::string& download_folder) {
    return {list_files(proxy_folder), list_files(thumbnail_folder), list_files(download_folder)};
}

// Only the entries that a first look listed, for the second look under the library lock.
FolderListing only_listed(const FolderListing& all, const OrphanFiles& found) {
    std::unordered_set<std::string> paths;
    for (const auto* list : {&found.proxy_files, &found.peak_files, &found.thumb_files, &found.download_files})
        paths.insert(list->begin(), list->end());
    auto keep = [&](const std::vector<Entry>& from) {
        std::vector<Entry> out;
        for (const auto& e : from)
            if (paths.count(e.path)) out.push_back(e);
        return out;
    };
    return {keep(all.proxy), keep(all.thumbs), keep(all.downloads)};
}

OrphanFiles classify_orphans(const model::State& state, const FolderListing& listing,
                             const std::string& download_folder) {
    std::unordered_set<std::string> in_scene;
    for (const auto& s : state.scenes) in_scene.insert(s.media_ids.begin(), s.media_ids.end());

    // Every path that a clip in a scene refers to stays, whichever list would name it.
    std::set<PathKey> kept;
    std::unordered_set<std::string> proxying_ids;  // a proxy job may be writing their proxy now
    std::unordered_set<std::string> pool_ids;
    std::set<PathKey> recorded_unassigned_proxies;
    for (const auto& m : state.media) {
        pool_ids.insert(m.id);
        if (in_scene.count(m.id)) {
            for (const auto* p : {&m.local_path, &m.proxy_path, &m.thumbnail_path})
                if (*p) kept.insert(key_of(**p));
            if (m.proxying) proxying_ids.insert(m.id);
        } else if (m.proxy_path) {
            recorded_unassigned_proxies.insert(key_of(*m.proxy_path));
        }
    }
    auto free_to_go = [&](const std::string& path) { return !kept.count(key_of(path)); };

    // Ours: "{stem}_{id}_proxy.{ext}" with an id of our form or of a clip, or the recorded proxy
    // of a clip in no scene. The id it carries tells whose it is.
    auto proxy_owner = [&](const Entry& e, std::string* owner) {
        if (ends_with(e.stem, "_proxy")) {
            std::string_view base(e.stem);
            base.remove_suffix(6);
            if (base.size() >= 37 && base[base.size() - 37] == '_' && has_id_form(base.substr(base.size() - 36))) {
                *owner = std::string(base.substr(base.size() - 36));
                return true;
            }
            for (const auto& id : pool_ids)
                if (!id.empty() && base.size() > id.size() && ends_with(base, "_" + id)) {
                    *owner = id;
                    return true;
                }
        }
        owner->clear();
        return recorded_unassigned_proxies.count(key_of(e.path)) > 0;
    };

    OrphanFiles out;
    for (const Entry& e : listing.proxy) {
        if (e.ext == "mp4" || e.ext == "m4a") {
            std::string owner;
            if (!proxy_owner(e, &owner)) continue;
            if (!owner.empty() && proxying_ids.count(owner)) continue;
            if (free_to_go(e.path)) out.proxy_files.push_back(e.path);
        } else if (e.ext == "bin" && ends_with(e.stem, ".peaks")) {
            const std::string id = e.stem.substr(0, e.stem.size() - 6);
            if (!in_scene.count(id) && free_to_go(e.path)) out.peak_files.push_back(e.path);
        }
    }
    for (const Entry& e : listing.thumbs) {
        if (e.ext != "jpg") continue;
        const bool ours = has_id_form(e.stem) || (!e.stem.empty() && pool_ids.count(e.stem));
        if (ours && !in_scene.count(e.stem) && free_to_go(e.path)) out.thumb_files.push_back(e.path);
    }

    const PathKey download_key = key_of(download_folder);
    std::set<PathKey> listed_downloads;
    for (const auto& m : state.media) {
        if (in_scene.count(m.id) || !m.local_path || !is_remote(m.kind)) continue;
        const PathKey k = key_of(*m.local_path);
        if (has_parent_step(k) || !lies_inside(k, download_key)) continue;
        if (kept.count(k) || listed_downloads.count(k) || !is_regular_file(*m.local_path)) continue;
        listed_downloads.insert(k);
        out.download_files.push_back(*m.local_path);
    }
    if (!download_may_be_running(state)) {
        for (const Entry& e : listing.downloads)
            if (e.ext == "part" && free_to_go(e.path)) out.download_files.push_back(e.path);
    }
    return out;
}

}  // namespace

OrphanFiles scan_orphan_files(const model::State& state, const std::string& proxy_folder,
                              const std::string& thumbnail_folder, const std::string& download_folder) {
    return classify_orphans(state, list_folders(proxy_folder, thumbnail_folder, download_folder), download_folder);
}

namespace {

struct Folders {
    std::string proxy, thumbnails, downloads;
};

Folders folders_of(core::AppState& app) {
    std::lock_guard lock(app.live_settings->mutex);
    const model::Settings& s = app.live_settings->value;
    // An empty setting: the jobs put their files into the default folder instead.
    return {ingest::folder_for_reading(s.proxy_media_path, ingest::MediaFolder::Proxies),
            ingest::folder_for_reading(s.thumbnail_cache_path, ingest::MediaFolder::Thumbnails),
            ingest::folder_for_reading(s.download_path, ingest::MediaFolder::Downloads)};
}

// The library as it is now, copied under a short hold of its lock: the folder walks and the
// classification run on the copy, so that no command waits behind them.
model::State library_copy(core::AppState& app) {
    std::shared_lock lib(app.library->mutex);
    return app.library->state;
}

}  // namespace

core::CommandResult scan_orphans(core::AppState& app) {
    const Folders f = folders_of(app);  // released before the library lock
    std::uint64_t scenes = 0, pool = 0, in_scenes = 0;
    const model::State s = library_copy(app);
    std::unordered_set<std::string> ids;
    for (const auto& scene : s.scenes) ids.insert(scene.media_ids.begin(), scene.media_ids.end());
    scenes = s.scenes.size();
    pool = s.media.size();
    for (const auto& m : s.media)
        if (ids.count(m.id)) ++in_scenes;
    const OrphanFiles files = scan_orphan_files(s, f.proxy, f.thumbnails, f.downloads);
    std::string out;
    model::json::Writer w(out, false);
    w.begin_object();
    w.key("scene_count");
    w.unsigned_integer(scenes);
    w.key("pool_item_count");
    w.unsigned_integer(pool);
    w.key("items_in_scenes");
    w.unsigned_integer(in_scenes);
    w.key("items_not_in_scenes");
    w.unsigned_integer(pool - in_scenes);
    w.key("orphan_proxy_count");
    w.unsigned_integer(files.proxy_files.size());
    w.key("orphan_peak_count");
    w.unsigned_integer(files.peak_files.size());
    w.key("orphan_thumb_count");
    w.unsigned_integer(files.thumb_files.size());
    w.key("orphan_download_count");
    w.unsigned_integer(files.download_files.size());
    w.end_object();
    return core::CommandResult::json(std::move(out));
}

core::CommandResult cleanup_orphans(core::AppState& app, core::Host& host) {
    const Folders f = folders_of(app);
    std::uint64_t files_removed = 0, items_removed = 0;
    // First look on a copy, with the walks outside the lock; then a second look at only what it
    // found, against the library as it is by then, before anything is deleted.
    const FolderListing listing = list_folders(f.proxy, f.thumbnails, f.downloads);
    const FolderListing candidates = only_listed(listing, classify_orphans(library_copy(app), listing, f.downloads));
    OrphanFiles by_id;  // peaks and thumbnails, named after clips in no scene
    {
        std::lock_guard lib(app.library->mutex);
        model::State& s = app.library->state;
        OrphanFiles files = classify_orphans(s, candidates, f.downloads);
        // Downloads and proxies may be written again under the same name once the lock is let go
        // (a new download, a proxy job of a clip in a scene): those go now.
        for (const auto* list : {&files.proxy_files, &files.download_files})
            for (const auto& path : *list)
                if (::unlink(path.c_str()) == 0) ++files_removed;  // never a folder
        by_id.peak_files = std::move(files.peak_files);
        by_id.thumb_files = std::move(files.thumb_files);

        std::unordered_set<std::string> ids;
        for (const auto& scene : s.scenes) ids.insert(scene.media_ids.begin(), scene.media_ids.end());
        const std::size_t before = s.media.size();
        std::erase_if(s.media, [&](const model::MediaItem& m) { return !ids.count(m.id); });
        items_removed = before - s.media.size();
    }
    const platform::Status saved = core::save_library(*app.library);
    // Their clips have left the library (in memory at least), so nothing writes these names again:
    // deleted without the lock, however many there are.
    for (const auto* list : {&by_id.peak_files, &by_id.thumb_files})
        for (const auto& path : *list)
            if (::unlink(path.c_str()) == 0) ++files_removed;
    if (!saved) return core::CommandResult::error(saved.error().message);
    core::emit_media_updated(host, "");
    std::string out;
    model::json::Writer w(out, false);
    w.begin_object();
    w.key("files_removed");
    w.unsigned_integer(files_removed);
    w.key("items_removed");
    w.unsigned_integer(items_removed);
    w.end_object();
    return core::CommandResult::json(std::move(out));
}

}  // namespace ruze::commands
