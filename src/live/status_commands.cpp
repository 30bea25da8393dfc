/*
 * Gathers live state from AppState and answers it as JSON: the outputs' figures, what is on air,
 * and the stream settings with the tool paths. on_air_json and stream_info_json work on the values
 * passed in alone, while the commands around them do the locking and the look-ups. In the other
 * direction, a backend listener passes clip ends to the OnAir record, the same one get_on_air
 * reads, so it must be started for those ends to reach the answer.
 */
#include "live/status_commands.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/text.h"
#include "core/tools.h"
#include "ingest/preflight.h"
#include "model/json.h"
#include "output/ndi_command.h"
#include "qzm_sender/link_commands.h"
#include "qzm_sender/output_status.h"

namespace ruze::live {

core::CommandResult get_output_status(core::AppState& app, core::Host&) {
    // A slot without a sender leaves its figures at the defaults of SenderStatus instead of
    // causing an error.
    qzm_sender::SenderStatus s;
    // Each figure under its own short hold of the slot, as the sender may be replaced between.
    auto program = [&] { return qzm_sender::current_link(app.qzm_program); };
    if (auto l = program()) s.shm_available = l->shm_available();
    if (auto l = program()) s.program_receivers = l->udp_receiver_count();
    if (auto l = qzm_sender::current_link(app.qzm_audio)) s.audio_receivers = l->udp_receiver_count();
    if (auto l = program()) s.shm_receivers = l->shm_receiver_count();
    if (auto l = program()) s.shm_latency_us = l->shm_latency_us();
    if (auto l = program()) s.udp_latency_us = l->udp_latency_us();
    s.ndi_available = output::ndi_available(app.ndi);
    return core::CommandResult::json(qzm_sender::output_status_json(s));
}

std::string on_air_json(const core::OnAir::Status& s, bool reloaded) {
    std::string out;
    model::json::Writer w(out, false);
    // Audio entries go without "paused", since a pause order ends the mix instead of holding it
    // (see queue_transport).
    auto clip = [&](const core::OnAir::Clip& c, bool with_pause) {
        w.begin_object();
        w.key("id");
        w.string(c.id);
        w.key("position_secs");
        w.number(c.position_secs);
        if (with_pause) {
            w.key("paused");
            w.boolean(c.paused);
        }
        w.end_object();
    };
    w.begin_object();
    w.key("reloaded");
    w.boolean(reloaded);
    w.key("video");
    if (s.video)
        clip(*s.video, true);
    else
        w.null();
    w.key("audio");
    w.begin_array();
    for (const auto& c : s.mix) clip(c, false);
    w.end_array();
    w.end_object();
    return out;
}

core::CommandResult get_on_air(core::AppState& app, core::Host&, bool page_load) {
    // Without a record the answer keeps its full shape: video null and an empty audio list.
    if (!app.on_air) return core::CommandResult::json(on_air_json({}, false));
    // The short circuit matters: page_loaded() is not called, and no reload is reported, unless
    // this is a page's first call.
    const bool reloaded = page_load && app.on_air->page_loaded();
    return core::CommandResult::json(on_air_json(app.on_air->status(), reloaded));
}

void start_on_air_listener(core::Host& host, const std::shared_ptr<core::OnAir>& on_air) {
    if (!on_air) return;
    // The orders keep the record themselves (they know which output took them); the ends come
    // from the outputs.
    core::listen_backend(host, std::string(core::event::qzm_clip_ended), [on_air](std::string_view payload) {
        // With exceptions off, a malformed payload parses to a discarded value, which fails
        // is_string() and is ignored. The captured shared_ptr copy keeps the record alive as long
        // as the listener exists.
        auto v = nlohmann::json::parse(payload, nullptr, false);
        if (v.is_string()) on_air->ended(v.get<std::string>());
    });
}

// Whole-number division rounds down: 2 gives 50, 3 gives 33, 8 gives 12. The test for 2 or more
// also keeps 0 from being a divisor.
std::uint8_t fec_overhead_pct(std::uint8_t fec_n) { return fec_n >= 2 ? std::uint8_t(100 / fec_n) : 0; }

std::string stream_info_json(const StreamInfo& s) {
    std::string out;
    model::json::Writer w(out, false);
    // An absent value keeps its key and reads null, so the set of keys does not vary.
    auto opt = [&](const char* key, const std::optional<std::string>& v) {
        w.key(key);
        w.string_or_null(v);
    };
    w.begin_object();
    w.key("video_codec");
    w.string(s.video_codec);
    opt("detected_encoder", s.detected_encoder);
    w.key("bitrate_kbps");
    w.unsigned_integer(s.bitrate_kbps);
    w.key("gop_size");
    w.unsigned_integer(s.gop_size);
    w.key("fec_n");
    w.unsigned_integer(s.fec_n);
    w.key("fec_overhead_pct");
    w.unsigned_integer(fec_overhead_pct(s.fec_n));
    opt("ndi_lib_path", s.ndi_lib_path);
    opt("ffmpeg_path", s.ffmpeg_path);
    opt("ffprobe_path", s.ffprobe_path);
    opt("yt_dlp_path", s.yt_dlp_path);
    w.end_object();
    return out;
}

core::CommandResult get_stream_info(core::AppState& app, core::Host&) {
    StreamInfo s;
    // The live settings stay locked for the whole answer, tool look-ups included, so a settings
    // change waits and the figures are one consistent set.
    std::lock_guard lock(app.live_settings->mutex);
    const model::Settings& live = app.live_settings->value;
    s.video_codec = live.qzm_video_codec;
    s.fec_n = live.qzm_fec_n;
    if (const auto& slot = app.qzm_program.detected_encoder) {
        // Taken while the settings lock is held. Code that needs both must lock the settings first
        // too, or the two can deadlock.
        std::lock_guard enc(slot->mutex);
        s.detected_encoder = slot->value;
    }
    s.bitrate_kbps = live.qzm_bitrate_kbps;
    s.gop_size = live.qzm_gop_size;
    auto text = [](std::optional<std::string> p) -> std::optional<std::string> {
        // A path may hold bytes that are not UTF-8, and Writer copies bytes from 0x80 up
        // unchecked, so such a path is converted here to keep the JSON valid.
        if (p && !model::json::is_valid_utf8(*p)) return core::utf8_lossy(*p);
        return p;
    };
    s.ndi_lib_path = text(ingest::ndi_runtime_path());
    s.ffmpeg_path = text(core::find_tool("ffmpeg"));
    s.ffprobe_path = text(core::find_tool("ffprobe"));
    s.yt_dlp_path = text(core::find_tool("yt-dlp"));
    return core::CommandResult::json(stream_info_json(s));
}

}  // namespace ruze::live
