// The system's folder chooser.
#pragma once

#include <optional>
#include <string>

namespace ruze::platform {

// Shows a folder chooser without an owner window, opened at start_dir when that folder exists,
// and waits for the operator. Returns the chosen folder's path, or nullopt when cancelled or when
// no dialog could be shown. Blocks the calling thread, which must NOT be the GTK main thread:
// the dialog itself runs there while the caller waits.
std::optional<std::string> pick_folder(const std::string& start_dir);

}  // namespace ruze::platform
