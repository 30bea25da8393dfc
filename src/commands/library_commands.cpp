#include "commands/library_commands.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "commands/scene_membership.h"
#include "model/serialize.h"

namespace ruze::commands {

namespace {
core::CommandResult scene_not_found() { return core::CommandResult::error("scene not found"); }
}  // namespace

std::string peaks_revision(const std::vector<float>& peaks) {
    // FNV-1a over the values' bits, two values a step in four interleaved lanes (an eighth of the
    // steps of one chain: it runs under the library lock), then the lanes and the count. Each step
    // is one-to-one, so a change of any one value always changes the text.
    constexpr std::uint64_t prime = 0x100000001b3ull;
    std::uint64_t lane[4] = {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull, 0x9ce484222325cbf2ull,
                             0x2325cbf29ce48422ull};
    const std::size_t n = peaks.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(peaks.data());
    auto word = [&](std::size_t k, std::size_t size) {
        std::uint64_t v = 0;
        std::memcpy(&v, bytes + k * sizeof(float), size);
        return v;
    };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t l = 0; l < 4; ++l) lane[l] = (lane[l] ^ word(i + 2 * l, 8)) * prime;
    for (; i < n; ++i) lane[0] = (lane[0] ^ word(i, 4)) * prime;
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint64_t v : lane) h = (h ^ v) * prime;
    h = (h ^ n) * prime;
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int k = 15; k >= 0; --k, h >>= 4) out[static_cast<std::size_t>(k)] = digits[h & 0xf];
    return out;
}

namespace {

std::uint64_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

// The revision form's records, each checked against what the page holds: one the page has as it
// is now is written as its id (the writer appends to `out` as it goes, so the record's text is cut
// back to its comma). The hashes of all, sent whole or not, are the next revision's.
void write_records_since(model::json::Writer& w, std::string& out, const std::vector<model::MediaItem>& media,
                         const std::unordered_map<std::uint64_t, std::uint64_t>* held,
                         const std::unordered_set<std::uint64_t>& changed,
                         std::unordered_map<std::uint64_t, std::uint64_t>& hashes) {
    hashes.reserve(media.size());
    for (const model::MediaItem& m : media) {
        const std::size_t at = out.size();
        model::write_media_item_peaks_revision(
            w, m, m.waveform_peaks ? std::optional(peaks_revision(*m.waveform_peaks)) : std::nullopt);
        const std::size_t body = at + (out[at] == ',' ? 1 : 0);
        const std::uint64_t hash = text_hash(std::string_view(out).substr(body));
        const std::uint64_t key = text_hash(m.id);
        hashes[key] = hash;
        if (!held || changed.count(key)) continue;
        const auto it = held->find(key);
        if (it == held->end() || it->second != hash) continue;
        out.resize(body);
        out += '"';
        model::json::append_escaped(out, m.id);
        out += '"';
    }
}

}  // namespace

core::CommandResult get_full_state(core::AppState& app, PeaksForm peaks, const std::optional<HeldRecords>& held) {
    core::settle_volumes(*app.library);
    std::uint16_t port = 0;
    {
        std::lock_guard set(app.live_settings->mutex);
        port = app.live_settings->value.api_port;
    }
    // What the page holds, when it is the last answer's revision; anything else gets every record.
    std::shared_ptr<const std::unordered_map<std::uint64_t, std::uint64_t>> base;
    std::unordered_set<std::uint64_t> changed;
    if (peaks == PeaksForm::Revision && held) {
        for (const auto& id : held->changed) changed.insert(text_hash(id));
        std::lock_guard sent(app.sent_records->mutex);
        if (app.sent_records->value.revision == held->revision) base = app.sent_records->value.hashes;
    }
    std::shared_ptr<std::unordered_map<std::uint64_t, std::uint64_t>> hashes;  // the revision form's
    std::vector<model::MediaItem> media;  // the values form: copied under the lock, encoded after it
    std::vector<model::Scene> scenes;
    std::optional<std::string> active;
    std::string out;
    model::json::Writer w(out, false);
    w.begin_object();
    w.key("media");
    w.begin_array();
    {
        // Under the read lock, which readers share: the live commands' lookups go on meanwhile.
        std::shared_lock lib(app.library->mutex);
        const model::State& st = app.library->state;
        if (peaks == PeaksForm::Values)
            media = st.media;
        else {
            // Without the peaks the clips are short: each is written here, with its peaks'
            // revision, rather than copied.
            hashes = std::make_shared<std::unordered_map<std::uint64_t, std::uint64_t>>();
            write_records_since(w, out, st.media, base.get(), changed, *hashes);
        }
        scenes = st.scenes;
        active = st.active_scene_id;
    }
    for (const model::MediaItem& m : media) model::write_media_item(w, m);
    w.end_array();
    w.key("scenes");
    w.begin_array();
    for (const auto& s : scenes) model::write_scene(w, s);
    w.end_array();
    w.key("active_scene_id");
    if (active)
        w.string(*active);
    else
        w.null();
    w.key("api_port");
    w.unsigned_integer(port);
    if (peaks == PeaksForm::Revision) {
        // A caller answered meanwhile with a later revision makes this one's next reload whole.
        std::uint64_t revision = 0;
        std::shared_ptr<const std::unordered_map<std::uint64_t, std::uint64_t>> last;  // freed after the lock
        {
            std::lock_guard sent(app.sent_records->mutex);
            revision = ++app.sent_records->value.revision;
            last = std::exchange(app.sent_records->value.hashes, std::move(hashes));
        }
        w.key("revision");
        w.unsigned_integer(revision);
    }
    w.end_object();
    return core::CommandResult::json(std::move(out));
}

core::CommandResult get_media_item(core::AppState& app, const std::string& id) {
    core::settle_volumes(*app.library);
    std::optional<model::MediaItem> item;
    {
        std::shared_lock lib(app.library->mutex);
        if (const model::MediaItem* m = model::find_media(app.library->state, id)) item = *m;
    }
    if (!item) return core::CommandResult::null();
    return core::CommandResult::json(model::serialize_media_item(*item));
}

core::CommandResult get_media_peaks(core::AppState& app, const std::vector<std::string>& ids) {
    std::vector<std::optional<std::vector<float>>> peaks;
    peaks.reserve(ids.size());
    {
        std::shared_lock lib(app.library->mutex);
        for (const auto& id : ids) {
            const model::MediaItem* m = model::find_media(app.library->state, id);
            peaks.push_back(m ? m->waveform_peaks : std::nullopt);
        }
    }
    std::string out;
    model::json::Writer w(out, false);
    w.begin_array();
    for (const auto& p : peaks) {
        if (!p) {
            w.null();
            continue;
        }
        w.begin_array();
        for (float v : *p) w.number32(v);
        w.end_array();
    }
    w.end_array();
    return core::CommandResult::json(std::move(out));
}

core::CommandResult get_all_tags(core::AppState& app) {
    std::set<std::string> tags;  // std::string compares bytewise
    {
        std::shared_lock lib(app.library->mutex);
        for (const auto& m : app.library->state.media) tags.insert(m.tags.begin(), m.tags.end());
    }
    std::string out;
    model::json::Writer w(out, false);
    w.begin_array();
    for (const auto& t : tags) w.string(t);
    w.end_array();
    return core::CommandResult::json(std::move(out));
}

core::CommandResult add_scene(core::AppState& app, const std::string& name) {
    model::Scene scene = model::new_scene(name);  // id made before the lock is taken
    std::string answer = model::serialize_scene(scene);
    return edit_library(
        app,
        [&](model::State& s) -> std::optional<core::CommandResult> {
            s.scenes.push_back(scene);
            return std::nullopt;
        },
        core::CommandResult::json(std::move(answer)));
}

core::CommandResult remove_scene(core::AppState& app, const std::string& id) {
    return edit_library(app, [&](model::State& s) -> std::optional<core::CommandResult> {
        if (s.scenes.size() < 2) return core::CommandResult::error("cannot remove the last scene");
        std::vector<std::string> held;
        for (const model::Scene& sc : s.scenes)
            if (sc.id == id) held.insert(held.end(), sc.media_ids.begin(), sc.media_ids.end());
        std::erase_if(s.scenes, [&](const model::Scene& sc) { return sc.id == id; });
        // Clips of the scene that no other scene holds leave their last scene here.
        for (const auto& m : held) mark_if_in_no_scene(s, m);
        if (s.active_scene_id && *s.active_scene_id == id) {
            if (s.scenes.empty())
                s.active_scene_id.reset();
            else
                s.active_scene_id = s.scenes.front().id;
        }
        return std::nullopt;
    });
}

core::CommandResult rename_scene(core::AppState& app, const std::string& id, const std::string& name) {
    return edit_library(app, [&](model::State& s) -> std::optional<core::CommandResult> {
        model::Scene* scene = model::find_scene(s, id);
        if (!scene) return scene_not_found();
        scene->name = name;
        return std::nullopt;
    });
}

core::CommandResult set_active_scene(core::AppState& app, const std::string& id) {
    return edit_library(app, [&](model::State& s) -> std::optional<core::CommandResult> {
        if (!model::find_scene(s, id)) return scene_not_found();
        s.active_scene_id = id;
        return std::nullopt;
    });
}

core::CommandResult reorder_media_in_scene(core::AppState& app, const std::string& scene_id,
                                     const std::vector<std::string>& media_ids) {
    return edit_library(app, [&](model::State& s) -> std::optional<core::CommandResult> {
        model::Scene* scene = model::find_scene(s, scene_id);
        if (!scene) return scene_not_found();
        // Only a new order of the very clips the scene lists is taken: a page that has not seen the
        // latest change (a clip just added) would otherwise drop that clip. The page reloads and
        // sends the order again.
        std::vector<std::string> have = scene->media_ids, given = media_ids;
        std::sort(have.begin(), have.end());
        std::sort(given.begin(), given.end());
        if (have != given) return core::CommandResult::error("mediaIds is not a reordering of the scene's clips");
        scene->media_ids = media_ids;
        return std::nullopt;
    });
}

core::CommandResult set_scene_grid(core::AppState& app, const std::string& scene_id, std::uint8_t cols,
                             std::uint8_t rows) {
    return edit_library(app, [&](model::State& s) -> std::optional<core::CommandResult> {
        model::Scene* scene = model::find_scene(s, scene_id);
        if (!scene) return scene_not_found();
        scene->grid_cols = cols;
        scene->grid_rows = rows;
        return std::nullopt;
    });
}

core::CommandResult reorder_scenes(core::AppState& app, const std::vector<std::string>& scene_ids) {
    return edit_library(app, [&](model::State& s) -> std::optional<core::CommandResult> {
        std::vector<model::Scene> old = std::move(s.scenes);
        std::vector<bool> taken(old.size(), false);
        std::vector<model::Scene> ordered;
        ordered.reserve(old.size());
        for (const auto& id : scene_ids) {
            for (std::size_t i = 0; i < old.size(); ++i) {
                if (!taken[i] && old[i].id == id) {
                    taken[i] = true;
                    ordered.push_back(std::move(old[i]));
                    break;
                }
            }
        }
        for (std::size_t i = 0; i < old.size(); ++i)
            if (!taken[i]) ordered.push_back(std::move(old[i]));
        s.scenes = std::move(ordered);
        return std::nullopt;
    });
}

}  // namespace ruze::commands
