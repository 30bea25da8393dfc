// Per-clip edits: name, markers, loop mode, chosen thumbnail, tags, and removal from the library.
#pragma once

#include <string>
#include <vector>

#include "commands/frame.h"

namespace ruze::commands {

// Each stores what it is given unchecked; "media not found" when no clip has the id.
CommandResult rename_media(shell::AppState& app, const std::string& id, const std::string& name);
CommandResult set_in_marker(shell::AppState& app, const std::string& id, double secs);
CommandResult set_out_marker(shell::AppState& app, const std::string& id, double secs);
CommandResult clear_markers(shell::AppState& app, const std::string& id);
CommandResult set_thumbnail(shell::AppState& app, const std::string& id, const std::string& path);
CommandResult reset_thumbnail(shell::AppState& app, const std::string& id);
CommandResult update_tags(shell::AppState& app, const std::string& id, const std::vector<std::string>& tags);

// Stores the flag and also writes it into the live loop tables (the link sender that plays the
// clip, and the NDI table), even when the save fails, so a clip on air follows it at its end.
CommandResult set_loop_mode(shell::AppState& app, const std::string& id, bool enabled);

// Deletes the clip's peaks cache file, then drops every clip with the id and every scene entry of
// it. An unknown id is no error. Proxy, thumbnail and source files stay.
CommandResult remove_media(shell::AppState& app, const std::string& id);

}  // namespace ruze::commands
