/*
 * Scene edits run as lambdas handed to edit_library, so a scene's list and the clip's flags change
 * together under the library lock. Removal erases the id first, then searches the scenes to decide
 * whether the clip's jobs stop. Adding only notes under the lock which work to resume, and starts
 * it afterwards with a copy of the settings.
 */
#include "commands/scene_membership.h"

#include <algorithm>
#include <optional>

#include "ingest/job_registry.h"

namespace ruze::commands {

namespace {

bool in_any_scene(const model::State& s, std::string_view id) {
    for (const auto& scene : s.scenes)
        if (std::find(scene.media_ids.begin(), scene.media_ids.end(), id) != scene.media_ids.end()) return true;
    return false;
}

}  // namespace

// Call this after erasing the id: it reads the scene lists as they stand, so an earlier call would
// still find the clip and do nothing.
void mark_if_in_no_scene(model::State& s, const std::string& media_id) {
    if (in_any_scene(s, media_id)) return;
    ingest::abort_media_jobs(media_id);
    if (model::MediaItem* m = model::find_media(s, media_id)) {
        m->proxying = false;
        m->stale = true;
    }
}

core::CommandResult add_media_to_scene(core::AppState& app, const ingest::JobEnv& env, const std::string& scene_id,
                                 const std::string& media_id) {
    ingest::RejoinedWork work;
    core::CommandResult r = edit_library(app, [&](model::State& s) -> std::optional<core::CommandResult> {
        model::Scene* scene = model::find_scene(s, scene_id);
        if (!scene) return core::CommandResult::error("scene not found");
        if (std::find(scene->media_ids.begin(), scene->media_ids.end(), media_id) == scene->media_ids.end())
            scene->media_ids.push_back(media_id);
        // An id without a record stays listed in the scene, but no work is noted for it.
        if (model::MediaItem* m = model::find_media(s, media_id)) work = ingest::rejoin_scene(*m);
        return std::nullopt;
    });
    // A failed save starts no job; the library lock is released before the settings lock is taken.
    if (!r.ok || work.kind == ingest::RejoinedWork::Kind::None) return r;
    model::Settings settings;
    {
        std::lock_guard lock(app.live_settings->mutex);
        settings = app.live_settings->value;
    }
    ingest::start_rejoined_work(env, media_id, work, std::move(settings));
    return r;
}

core::CommandResult remove_media_from_scene(core::AppState& app, const std::string& scene_id,
                                            const std::string& media_id) {
    return edit_library(app, [&](model::State& s) -> std::optional<core::CommandResult> {
        model::Scene* scene = model::find_scene(s, scene_id);
        if (!scene) return core::CommandResult::error("scene not found");
        std::erase(scene->media_ids, media_id);
        // For a clip in scenes A and B, removal from A changes no flag; removal from B then finds
        // no holder and sets stale.
        mark_if_in_no_scene(s, media_id);
        return std::nullopt;
    });
}

}  // namespace ruze::commands
