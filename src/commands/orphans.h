// Files and clips that no scene needs any more: the scan that counts them and the cleanup that
// removes them.
#pragma once

#include <string>
#include <vector>

#include "commands/frame.h"

namespace ruze::commands {

struct OrphanFiles {
    std::vector<std::string> proxy_files;
    std::vector<std::string> peak_files;
    std::vector<std::string> thumb_files;
    std::vector<std::string> download_files;
};

// Lists the files of the three folders (top level only) that this program made and that no
// clip in a scene needs:
// - proxy folder: proxies named "{stem}_{id}_proxy.mp4|m4a" (or the recorded proxy of a clip in
//   no scene) and "{id}.peaks.bin" caches, unless their clip is in a scene;
// - thumbnail folder: "{id}.jpg" for a clip id (or an id of this program's form) in no scene;
// - download folder: the downloaded files of remote clips in no scene, then leftover ".part"
//   files, but none while a download or other job is running.
// Never lists a path that a clip in a scene refers to, or a clip path with a ".." component.
// The caller holds the library lock. Unreadable folders and entries contribute nothing.
OrphanFiles scan_orphan_files(const model::State& state, const std::string& proxy_folder,
                              const std::string& thumbnail_folder, const std::string& download_folder);

// {"scene_count":..,"pool_item_count":..,"items_in_scenes":..,"items_not_in_scenes":..,
//  "orphan_proxy_count":..,"orphan_peak_count":..,"orphan_thumb_count":..,"orphan_download_count":..}
core::CommandResult scan_orphans(core::AppState& app);

// Deletes what the scan lists, drops the clips in no scene, saves and sends "media-updated" with
// an empty payload text. {"files_removed":..,"items_removed":..}
core::CommandResult cleanup_orphans(core::AppState& app, core::Host& host);

}  // namespace ruze::commands
