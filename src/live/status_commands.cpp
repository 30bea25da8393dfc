#include "live/status_commands.h"

#include <mutex>

#include "core/text.h"
#include "core/tools.h"
#include "ingest/preflight.h"
#include "model/json.h"
#include "output/ndi_command.h"
#include "qzm_sender/link_commands.h"
#include "qzm_sender/output_status.h"

namespace ruze::qzm_sender {

core::CommandResult get_output_status(core::AppState& app, core::Host&) {
    SenderStatus s;
    // Each figure under its own short hold of the slot, as the sender may be replaced between.
    auto program = [&] { return current_link(app.qzm_program); };
    if (auto l = program()) s.shm_available = l->shm_available();
    if (auto l = program()) s.program_receivers = l->udp_receiver_count();
    if (auto l = current_link(app.qzm_audio)) s.audio_receivers = l->udp_receiver_count();
    if (auto l = program()) s.shm_receivers = l->shm_receiver_count();
    if (auto l = program()) s.shm_latency_us = l->shm_latency_us();
    if (auto l = program()) s.udp_latency_us = l->udp_latency_us();
    s.ndi_available = output::ndi_available(app.ndi);
    return core::CommandResult::json(output_status_json(s));
}

std::uint8_t fec_overhead_pct(std::uint8_t fec_n) { return fec_n >= 2 ? std::uint8_t(100 / fec_n) : 0; }

std::string stream_info_json(const StreamInfo& s) {
    std::string out;
    json::Writer w(out, false);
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
    const Settings& live = app.live_settings->value;
    s.video_codec = live.qzm_video_codec;
    s.fec_n = live.qzm_fec_n;
    if (const auto& slot = app.qzm_program.detected_encoder) {
        std::lock_guard enc(slot->mutex);
        s.detected_encoder = slot->value;
    }
    s.bitrate_kbps = live.qzm_bitrate_kbps;
    s.gop_size = live.qzm_gop_size;
    auto text = [](std::optional<std::string> p) -> std::optional<std::string> {
        if (p && !json::is_valid_utf8(*p)) return ingest::utf8_lossy(*p);
        return p;
    };
    s.ndi_lib_path = text(ingest::ndi_runtime_path());
    s.ffmpeg_path = text(ingest::find_tool("ffmpeg"));
    s.ffprobe_path = text(ingest::find_tool("ffprobe"));
    s.yt_dlp_path = text(ingest::find_tool("yt-dlp"));
    return core::CommandResult::json(stream_info_json(s));
}

}  // namespace ruze::qzm_sender
