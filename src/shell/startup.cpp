#include "shell/startup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "commands/frame.h"
#include "model/state_store.h"
#include "platform/folder_lock.h"
#include "platform/log.h"
#include "platform/panic.h"
#include "ingest/encoders.h"
#include "ingest/folders.h"
#include "ingest/remote_media.h"
#include "output/ndi_start.h"
#include "live/preview_commands.h"
#include "live/status_commands.h"
#include "qzm_sender/link_commands.h"
#include "remote/client_access.h"
#include "remote/remote_commands.h"
#include "core/events.h"
#include "shell/runtime.h"
#include "core/exit_flags.h"

namespace ruze::shell {

std::optional<std::string> apply_codec_rules(model::Settings& live, bool had_stored_settings,
                                             const std::vector<std::string>& qzm_codecs) {
    auto listed = [&](const std::string& c) {
        return std::find(qzm_codecs.begin(), qzm_codecs.end(), c) != qzm_codecs.end();
    };
    if (!had_stored_settings && listed("h264")) live.qzm_video_codec = "h264";
    if (listed(live.qzm_video_codec)) return std::nullopt;
    platform::log::warn("QZM codec '" + live.qzm_video_codec +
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

std::string acl_file_path() { return remote::acl_file_path(); }

core::ClientAccess load_approved_clients(const std::string& path) {
    core::ClientAccess access;
    access.allowed = remote::load_approved_clients(path);
    return access;
}

void hold_data_folder(const char* program) {
    const std::string dir = model::app_data_dir();
    std::string why = model::create_private_dirs(dir);
    if (why.empty()) {
        const platform::FolderLock lock = platform::lock_folder(dir + "/dorv-ruze.lock");
        if (lock.held) return;
        if (lock.error.empty()) {
            const std::string who = lock.holder > 0 ? " (pid " + std::to_string(lock.holder) + ")" : "";
            std::fprintf(stderr,
                         "%s: the data folder %s is in use by another DORV Ruze%s; only one may run on a data "
                         "folder at a time\n",
                         program, dir.c_str(), who.c_str());
            std::fflush(stderr);
            std::_Exit(kFolderInUseStatus);
        }
        why = lock.error;
    }
    std::fprintf(stderr, "%s: the data folder %s cannot be taken: %s\n", program, dir.c_str(), why.c_str());
    std::fflush(stderr);
    std::_Exit(kFolderInUseStatus);
}

// --- The sequence ------------------------------------------------------------------------

std::shared_ptr<core::AppState> setup_app(core::Host& host) {
    auto app = std::make_shared<core::AppState>();

    model::Settings live = model::default_settings();

    platform::Result<model::State> loaded = model::load_state();
    if (!loaded) {
        const std::string why = loaded.error().full();
        platform::log::error("load state: " + why);
        platform::panic("load state: " + why);
    }
    model::State state = std::move(loaded.value());
    model::repair_loaded_state(state);

    const bool had_stored_settings = state.settings.has_value();
    if (state.settings) live = *state.settings;
    core::exit_warning.store(live.warn_jobs_at_exit);

    // The peaks files sit where the jobs wrote them: an empty setting means the default folder.
    model::load_peaks(state, ingest::folder_for_reading(live.proxy_media_path, ingest::MediaFolder::Proxies));

    ingest::InterruptedJobs interrupted = ingest::collect_interrupted_jobs(state);

    std::shared_ptr<playback::PreviewPlayer> player = live::start_preview_player();

    app->clip_volumes = std::make_shared<core::ClipVolumes>();
    app->ndi = output::start_ndi_output(host, live, app->clip_volumes);

    ingest::EncoderProbe encoders = ingest::probe_encoders();
    app->qzm_codec_fallback = apply_codec_rules(live, had_stored_settings, encoders.link_codecs);
    const std::uint8_t codec = qzm_codec_number(live.qzm_video_codec);

    app->qzm_program = qzm_sender::create_qzm_sender(
        host,
        qzm_sender::QzmSenderArgs{live.announce_name, live.output_width, live.output_height, false, false, codec,
                                  live.qzm_bitrate_kbps, live.qzm_gop_size, live.qzm_fec_n},
        app->clip_volumes);
    app->qzm_audio = qzm_sender::create_qzm_sender(
        host,
        qzm_sender::QzmSenderArgs{live.announce_name + " Audio", live.output_width, live.output_height, false, true, 0,
                                  0, 0, 1},
        app->clip_volumes);

    app->library = std::make_shared<core::Library>();
    app->library->state = std::move(state);
    app->library_saves = std::make_shared<core::CoalescedSaves>([library = app->library] {
        if (platform::Status saved = core::save_library(*library); !saved)
            platform::log::error("[state] saving the library failed: " + saved.error().full());
    });
    // Volumes a crash caught before their library save: back over the loaded library.
    core::apply_volumes_file(*app->library);
    app->volume_saves = std::make_shared<core::CoalescedSaves>([library = app->library] {
        if (platform::Status saved = core::write_logged_volumes(*library); !saved)
            platform::log::error("[state] saving the volumes failed: " + saved.error().full());
    }, core::kVolumeFileInterval);
    app->preview_player = std::move(player);
    app->main_window_handle = host.native_window_handle();

    app->titler_url = std::make_shared<core::Locked<std::optional<std::string>>>();
    app->play_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    app->titler_clip = std::make_shared<core::Locked<std::optional<std::string>>>();
    remote::start_titler(host, app->titler_url);

    remote::start_clip_end_listener(host, app->library);
    app->on_air = std::make_shared<core::OnAir>();
    live::start_on_air_listener(host, app->on_air);

    app->client_access = std::make_shared<core::Locked<core::ClientAccess>>();
    app->client_access->value = load_approved_clients(acl_file_path());
    app->live_settings = std::make_shared<core::SettingsSlot>();
    app->live_settings->value = live;
    remote::start_api_server(host, *app);

    // Downloads and proxy jobs that a previous run left unfinished start again.
    ingest::JobEnv jobs_env = app_job_env(app->library, host);
    ingest::resume_interrupted_jobs(jobs_env, interrupted, live, ingest::download_starter(jobs_env));

    app->proxy_encoders = std::move(encoders.proxy_encoders);
    app->qzm_codecs = std::move(encoders.link_codecs);
    return app;
}

}  // namespace ruze::shell
