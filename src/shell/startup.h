// The start-up sequence after the main window exists: settings, library, outputs, servers, jobs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ingest/jobs.h"
#include "model/records.h"
#include "core/app_state.h"
#include "core/host.h"

namespace ruze::shell {

// The exit status of a start refused because another process runs on its data folder
// (EX_TEMPFAIL: it may be tried again once that one has ended).
inline constexpr int kFolderInUseStatus = 75;

// Takes the data folder for this process, before anything is written into it (the folder is
// created when missing). When another process holds it, or its lock cannot be taken, says so on
// standard error, naming the folder and the process that holds it, and ends this process with
// kFolderInUseStatus: two processes on one library would each write its state file over the other.
void hold_data_folder(const char* program);

// Builds the application state in its fixed order and returns it; the caller registers it (once)
// as the state that commands receive. The window, its icon and its drop target are the host's
// and exist before this is called. Fatal failures (library unreadable, preview player, link
// sender) panic.
std::shared_ptr<core::AppState> setup_app(core::Host& host);

// Link codec rules on the live settings: on a library without stored settings "h264" when the
// list holds it; a codec not in the list becomes "raw" with a warning. Returns the replaced name.
std::optional<std::string> apply_codec_rules(model::Settings& live, bool had_stored_settings,
                                             const std::vector<std::string>& qzm_codecs);
// "h264" -> 1, "h265" -> 2, anything else 0 (raw).
std::uint8_t qzm_codec_number(const std::string& codec);

// The approved-clients file and its reader: a JSON array of IPv4/IPv6 address texts; anything
// unreadable gives nobody.
std::string acl_file_path();
core::ClientAccess load_approved_clients(const std::string& path);

}  // namespace ruze::shell
