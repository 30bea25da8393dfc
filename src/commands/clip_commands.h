// Per-clip edits: name, markers, loop mode, chosen thumbnail, tags, and removal from the library.
#pragma once

#include <string>
#include <vector>

#include "commands/frame.h"

namespace ruze::commands {

// Each stores what it is given unchecked; "media not found" when no clip has the id. `order` is
// the call's place in the page's order (the dispatcher's stamp): a call that runs after a later
// call of the same field answers null and changes nothing, so the last value sent stays.
core::CommandResult rename_media(core::AppState& app, const std::string& id, const std::string& name,
                                 core::CallOrder order = core::next_call_order());
core::CommandResult set_in_marker(core::AppState& app, const std::string& id, double secs,
                                  core::CallOrder order = core::next_call_order());
core::CommandResult set_out_marker(core::AppState& app, const std::string& id, double secs,
                                   core::CallOrder order = core::next_call_order());
core::CommandResult clear_markers(core::AppState& app, const std::string& id,
                                  core::CallOrder order = core::next_call_order());
// Takes only an existing regular picture file (JPEG, PNG, GIF, WebP or BMP by its first bytes):
// "not an image file: {}" otherwise.
core::CommandResult set_thumbnail(core::AppState& app, const std::string& id, const std::string& path,
                                  core::CallOrder order = core::next_call_order());
core::CommandResult reset_thumbnail(core::AppState& app, const std::string& id,
                                    core::CallOrder order = core::next_call_order());
core::CommandResult update_tags(core::AppState& app, const std::string& id, const std::vector<std::string>& tags,
                                core::CallOrder order = core::next_call_order());

// Stores the flag and also writes it into the live loop tables (the link sender that plays the
// clip, and the NDI table), even when the save fails, so a clip on air follows it at its end.
core::CommandResult set_loop_mode(core::AppState& app, const std::string& id, bool enabled,
                                  core::CallOrder order = core::next_call_order());

// Deletes the clip's peaks cache file, then drops every clip with the id and every scene entry of
// it. An unknown id is no error. Proxy, thumbnail and source files stay.
core::CommandResult remove_media(core::AppState& app, const std::string& id);

}  // namespace ruze::commands
