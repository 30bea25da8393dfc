// Where the library lives on disk: the data folder, the state file, the peaks cache files.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "platform/result.h"

namespace ruze::model {

// The application's data folder: $LOCALAPPDATA/dorv-ruze when LOCALAPPDATA is set, else
// $XDG_DATA_HOME/dorv-ruze, else ~/.local/share/dorv-ruze. Not created here.
std::string app_data_dir();
// app_data_dir() + "/" + name.
std::string app_data_subdir(std::string_view name);
// app_data_dir() + "/dorv-ruze.json".
std::string state_file_path();
// app_data_dir() + "/dorv-ruze.log": the log lives in the data folder too, never in the working
// folder.
std::string log_file_path();

// Writes the whole library to the state file (atomically: temporary file, fsync, rename).
// Failures: "creating {folder}" or "writing {file}", with the system error as cause.
platform::Status save_state(const State& state);

// A save in two steps, for a saver that must not hold the library lock while it writes: the
// text is made under the lock, the file written after it. A snapshot older than a save already
// written is not written (it answers success): the file never goes back to an older library.
// A saver keeps its snapshot from one save to the next: fresh pages for a text of tens of MB cost
// more than formatting it (and, past the heap's mmap threshold, are mapped and unmapped at each
// save), so the text's buffer is reused, unless it grew past 64 MB.
struct StateSnapshot {
    std::string text;
    std::uint64_t generation = 0;
};
void snapshot_state_into(const State& state, StateSnapshot& snapshot);  // under the library lock
platform::Status write_state_snapshot(StateSnapshot& snapshot);  // after it; same failures as save_state

// The volumes file, "dorv-ruze.volumes.json" in the data folder: clip volumes answered but not yet
// in a state file on disk, as one JSON object of clip id to volume. It is a few bytes where the
// state file is tens of MB, so a volume reaches the disk within its save window however long the
// library's save takes. Written whole (temporary file, fsync, rename); an empty list removes it.
using ClipVolumeList = std::vector<std::pair<std::string, double>>;
std::string volumes_file_path();
platform::Status write_volumes_file(const ClipVolumeList& volumes);  // failures: "writing {file}"
// Start-up: the file's volumes (none when there is no file); only finite volumes from 0 to 1 are
// taken. Failures: "reading {file}", "parsing {file}", with the cause.
platform::Result<ClipVolumeList> read_volumes_file();

// Reads the state file, else the legacy "dorv-ruze.json" in the working folder, else a new library.
// Failures: "reading {path}", "parsing {path}", "reading legacy dorv-ruze.json",
// "parsing legacy dorv-ruze.json", with the reader's error as cause.
platform::Result<State> load_state();

// Start-up repairs: a library without scenes gets "Scene 1" holding all clips (and it becomes
// active); a null active scene becomes the first scene.
void repair_loaded_state(State& state);

// Defaults of the live settings record (announce name from COMPUTERNAME, else "DORV Media"; the
// default folders inside the data folder).
Settings default_settings();

// Peaks cache: "{id}.peaks.bin" in the folder, little-endian 32-bit floats. Refuses ids that would
// leave the folder.
platform::Status write_peaks_file(const std::string& folder, std::string_view id, const std::vector<float>& peaks);
std::string peaks_file_path(const std::string& folder, std::string_view id);
// Start-up: fills each clip's null peaks from its cache file; writes inline peaks to their file.
void load_peaks(State& state, const std::string& proxy_folder);

// True when an id can safely be used as a file name stem in our folders (no "/", not "." or "..",
// not empty, no NUL).
bool id_is_safe_file_stem(std::string_view id);

// Creates a folder and every missing folder above it, each private to the user (0700). An
// existing folder is fine. Returns an empty string on success, else the system error text.
std::string create_private_dirs(const std::string& dir);

// Replaces a file whole without ever leaving it cut short: writes "{path}.tmp" in the same
// folder, flushes it to disk and renames it over the path. Returns an empty string on success,
// else the system error text (the temporary file is removed then).
std::string write_file_atomically(const std::string& path, std::string_view bytes);

// For tests only: a function called after the state file's temporary file is written and flushed
// and before it is renamed, to stand in for a crash at that moment. Null (the default) calls
// nothing.
void set_save_hook_before_rename(void (*hook)());

}  // namespace ruze::model
