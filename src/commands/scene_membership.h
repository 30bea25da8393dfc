// Putting clips into scenes and taking them out; membership decides whether a clip's jobs go on.
#pragma once

#include <string>

#include "commands/frame.h"
#include "ingest/jobs.h"

namespace ruze::commands {

// A clip that no scene holds any more: its jobs are aborted, it stops proxying and is marked
// stale (its files stay). Nothing happens while some scene still lists it. Under the library lock.
void mark_if_in_no_scene(model::State& s, const std::string& media_id);

// Appends the clip to the scene (once). A stale clip becomes live again and gets back the work
// that leaving its last scene stopped (an interrupted download, or a proxy its format needs).
core::CommandResult add_media_to_scene(core::AppState& app, const ingest::JobEnv& env, const std::string& scene_id,
                                 const std::string& media_id);
// Removes every occurrence of the clip from the scene. When no scene holds it any more, its jobs
// are aborted and it is marked stale; its files stay.
core::CommandResult remove_media_from_scene(core::AppState& app, const std::string& scene_id,
                                            const std::string& media_id);

}  // namespace ruze::commands
