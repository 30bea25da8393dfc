#include "shell/startup.h"

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "model/state_store.h"
#include "platform/log.h"
#include "platform/panic.h"
#include "ingest/encoders.h"
#include "ingest/remote_media.h"
#include "core/events.h"
#include "shell/runtime.h"
#include "core/exit_flags.h"

namespace ruze::shell {

std::optional<std::string> apply_codec_rules(Settings& live, bool had_stored_settings,
                                             const std::vector<std::string>& qzm_codecs) {
    auto listed = [&](const std::string& c) {
        return std::find(qzm_codecs.begin(), qzm_codecs.end(), c) != qzm_codecs.end();
    };
    if (!had_stored_settings && listed("h264")) live.qzm_video_codec = "h264";
    if (listed(live.qzm_video_codec)) return std::nullopt;
    log::warn("QZM codec '" + live.qzm_video_codec +
              "' has no working in-process encoder in this build; falling back to raw");
    std::optional<std::string> replaced = live.qzm_video_codec;
    live.qzm_video_codec = "raw";
    return replaced;
}

std::uint8_t qzm_codec_number(const std::string& codec) {
    if (codec == "h264") return 1;
    if (codec == "h265") return 2;
    return 0;
}

std::string acl_file_path() { return app_data_subdir("dorv-ruze-acl.json"); }

core::ClientAccess load_approved_clients(const std::string& path) {
    core::ClientAccess access;
    std::ifstream in(path, std::ios::binary);
    if (!in) return access;
    std::stringstream buf;
    buf << in.rdbuf();
    nlohmann::json doc = nlohmann::json::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
    if (!doc.is_array()) return access;
    for (const auto& e : doc)
        if (!e.is_string()) return access;  // not an array of strings: nobody
    for (const auto& e : doc) {
        const std::string text = e.get<std::string>();
        unsigned char bin[16];
        char canon[INET6_ADDRSTRLEN];
        if (inet_pton(AF_INET, text.c_str(), bin) == 1) {
            if (inet_ntop(AF_INET, bin, canon, sizeof canon)) access.allowed.insert(canon);
        } else if (inet_pton(AF_INET6, text.c_str(), bin) == 1) {
            if (inet_ntop(AF_INET6, bin, canon, sizeof canon)) access.allowed.insert(canon);
        }
    }
    return access;
}

// --- Steps of later subsystems -----------------------------------------------------------

core::PreviewPlayer start_preview_player() {
    // The playback subsystem starts libmpv here; until then there is no player handle.
    return core::PreviewPlayer{};
}

core::NdiHandle start_ndi_output(core::Host&, const Settings& live,
                           const std::shared_ptr<core::Locked<std::unordered_map<std::string, double>>>&) {
    core::NdiHandle ndi;
    ndi.commands = std::make_shared<core::NdiCommandChannel>();
    ndi.loop_flags = std::make_shared<core::Locked<std::unordered_map<std::string, bool>>>();
    if (!live.ndi_enabled) log::info("[NDI] output disabled (ndi_enabled=false)");
    // The output subsystem starts the NDI worker (or the drain task) on the channel here.
    return ndi;
}

core::QzmHandle create_qzm_sender(core::Host&, const QzmSenderArgs&,
                            const std::shared_ptr<core::Locked<std::unordered_map<std::string, double>>>&) {
    // The link sender subsystem creates the sender and its tasks here.
    core::QzmHandle h;
    h.commands = std::make_shared<core::QzmCommandChannel>();
    h.pending_reconfig = std::make_shared<core::Locked<std::optional<core::QzmReconfig>>>();
    return h;
}

void start_titler(core::Host&, const std::shared_ptr<core::Locked<std::optional<std::string>>>&) {}

std::optional<std::string> parse_clip_ended_payload(std::string_view payload_json) {
    nlohmann::json v = nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

void on_qzm_clip_ended(const std::string&, const std::shared_ptr<core::Library>&) {
    // The remote-control subsystem clears its current clip and fires the "end" webhooks here.
}

void start_clip_end_listener(core::Host& host, const std::shared_ptr<core::Library>& library) {
    core::listen_backend(host, std::string(core::event::qzm_clip_ended), [library](std::string_view payload) {
        if (auto id = parse_clip_ended_payload(payload)) on_qzm_clip_ended(*id, library);
    });
}

void start_api_server(core::Host&, const core::AppState&) {}


// --- The sequence ------------------------------------------------------------------------

std::shared_ptr<core::AppState> setup_app(core::Host& host) {
    auto app = std::make_shared<core::AppState>();

    Settings live = default_settings();

    Result<State> loaded = load_state();
    if (!loaded) {
        const std::string why = loaded.error().full();
        log::error("load state: " + why);
        panic("load state: " + why);
    }
    State state = std::move(loaded.value());
    repair_loaded_state(state);

    const bool had_stored_settings = state.settings.has_value();
    if (state.settings) live = *state.settings;
    core::exit_warning.store(live.warn_jobs_at_exit);

    load_peaks(state, live.proxy_media_path);

    ingest::InterruptedJobs interrupted = ingest::collect_interrupted_jobs(state);

    auto player = std::make_shared<core::Locked<core::PreviewPlayer>>();
    player->value = start_preview_player();

    app->clip_volumes = std::make_shared<core::Locked<std::unordered_map<std::string, double>>>();
    app->ndi = start_ndi_output(host, live, app->clip_volumes);

    ingest::EncoderProbe encoders = ingest::probe_encoders();
    app->qzm_codec_fallback = apply_codec_rules(live, had_stored_settings, encoders.link_codecs);
    const std::uint8_t codec = qzm_codec_number(live.qzm_video_codec);

    app->qzm_program = create_qzm_sender(
        host,
        QzmSenderArgs{live.announce_name, live.output_width, live.output_height, false, false, codec,
                      live.qzm_bitrate_kbps, live.qzm_gop_size, live.qzm_fec_n},
        app->clip_volumes);
    app->qzm_audio = create_qzm_sender(
        host,
        QzmSenderArgs{live.announce_name + " Audio", live.output_width, live.output_height, false, true, 0, 0, 0, 1},
        app->clip_volumes);

    app->library = std::make_shared<core::Library>();
    app->library->state = std::move(state);
    app->preview_player = std::move(player);
    app->main_window_handle = host.native_window_handle();

    app->titler_url = std::make_shared<core::Locked<std::optional<std::string>>>();
    app->play_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    app->titler_clip = std::make_shared<core::Locked<std::optional<std::string>>>();
    start_titler(host, app->titler_url);

    start_clip_end_listener(host, app->library);

    app->client_access = std::make_shared<core::Locked<core::ClientAccess>>();
    app->client_access->value = load_approved_clients(acl_file_path());
    app->live_settings = std::make_shared<core::SettingsSlot>();
    app->live_settings->value = live;
    start_api_server(host, *app);

    // Downloads and proxy jobs that a previous run left unfinished start again.
    ingest::JobEnv jobs_env{app->library, &host, task_executor()};
    ingest::resume_interrupted_jobs(jobs_env, interrupted, live, ingest::download_starter(jobs_env));

    app->proxy_encoders = std::move(encoders.proxy_encoders);
    app->qzm_codecs = std::move(encoders.link_codecs);
    return app;
}

}  // namespace ruze::shell
