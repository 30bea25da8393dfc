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

// Builds the application state in its fixed order and returns it; the caller registers it (once)
// as the state that commands receive. The window, its icon and its drop target are the host's
// and exist before this is called. Fatal failures (library unreadable, preview player, link
// sender) panic.
std::shared_ptr<core::AppState> setup_app(core::Host& host);

// Link codec rules on the live settings: on a library without stored settings "h264" when the
// list holds it; a codec not in the list becomes "raw" with a warning. Returns the replaced name.
std::optional<std::string> apply_codec_rules(Settings& live, bool had_stored_settings,
                                             const std::vector<std::string>& qzm_codecs);
// "h264" -> 1, "h265" -> 2, anything else 0 (raw).
std::uint8_t qzm_codec_number(const std::string& codec);

// The approved-clients file and its reader: a JSON array of IPv4/IPv6 address texts; anything
// unreadable gives nobody.
std::string acl_file_path();
core::ClientAccess load_approved_clients(const std::string& path);

// Steps that belong to later subsystems. Each does what this build can do and nothing more; the
// subsystems that build them replace their bodies.
core::PreviewPlayer start_preview_player();
core::NdiHandle start_ndi_output(core::Host& host, const Settings& live,
                           const std::shared_ptr<core::Locked<std::unordered_map<std::string, double>>>& clip_volumes);
struct QzmSenderArgs {
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool compress = false;
    bool audio_only = false;
    std::uint8_t codec = 0;
    std::uint32_t bitrate_kbps = 0;
    std::uint32_t gop_size = 0;
    std::uint8_t fec_n = 1;
};
core::QzmHandle create_qzm_sender(core::Host& host, const QzmSenderArgs& args,
                            const std::shared_ptr<core::Locked<std::unordered_map<std::string, double>>>& clip_volumes);
void start_titler(core::Host& host, const std::shared_ptr<core::Locked<std::optional<std::string>>>& titler_url);
// Registers the backend listener of "qzm-clip-ended": a payload that is one JSON string (white
// space around it allowed) names the clip whose "end" webhooks fire; anything else is ignored.
void start_clip_end_listener(core::Host& host, const std::shared_ptr<core::Library>& library);
std::optional<std::string> parse_clip_ended_payload(std::string_view payload_json);
// Clears the remote API's current clip when it is this one and fires the clip's "end" webhooks.
void on_qzm_clip_ended(const std::string& clip_id, const std::shared_ptr<core::Library>& library);
void start_api_server(core::Host& host, const core::AppState& parts);


}  // namespace ruze::shell
