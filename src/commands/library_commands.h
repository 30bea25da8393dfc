// Library commands that read and edit scenes and the whole library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/frame.h"

namespace ruze::commands {

// What each clip's "waveform_peaks" holds in get_full_state's answer: the values, or a short text
// that changes whenever they do (null stays null), so that a page holding the peaks already
// need not receive them again.
enum class PeaksForm { Values, Revision };

// What the page holds of an earlier answer in the revision form: that answer's "revision", and the
// clips whose copies it has changed since (its own reloads of them, its edits).
struct HeldRecords {
    std::uint64_t revision = 0;
    std::vector<std::string> changed;
};

// {"media":[..],"scenes":[..],"active_scene_id":..,"api_port":..}; the port is the live one. The
// revision form adds "revision"; given what the page holds, a clip whose record is the same as in
// that answer, and which the page has not changed since, is listed by its id alone.
core::CommandResult get_full_state(core::AppState& app, PeaksForm peaks = PeaksForm::Values,
                                   const std::optional<HeldRecords>& held = std::nullopt);
// The revision text of a clip's peaks in get_full_state's revision form.
std::string peaks_revision(const std::vector<float>& peaks);
// One clip's record as get_full_state lists it, or null when no clip has the id.
core::CommandResult get_media_item(core::AppState& app, const std::string& id);
// The peaks of each clip named, in order: a list of values, or null for a clip without peaks or
// an unknown id.
core::CommandResult get_media_peaks(core::AppState& app, const std::vector<std::string>& ids);
// The distinct tags of all clips, ascending byte order.
core::CommandResult get_all_tags(core::AppState& app);

core::CommandResult add_scene(core::AppState& app, const std::string& name);
core::CommandResult remove_scene(core::AppState& app, const std::string& id);
core::CommandResult rename_scene(core::AppState& app, const std::string& id, const std::string& name);
core::CommandResult set_active_scene(core::AppState& app, const std::string& id);
core::CommandResult reorder_media_in_scene(core::AppState& app, const std::string& scene_id,
                                     const std::vector<std::string>& media_ids);
core::CommandResult set_scene_grid(core::AppState& app, const std::string& scene_id, std::uint8_t cols,
                             std::uint8_t rows);
core::CommandResult reorder_scenes(core::AppState& app, const std::vector<std::string>& scene_ids);

}  // namespace ruze::commands
