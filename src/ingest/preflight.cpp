/*
 * Runs three command-line tools once each, looks for the NDI runtime, and turns what it finds into
 * notices for the operator. The tool results come first because the text for a codec fallback
 * depends on whether ffmpeg could be run. The NDI part copies a setting under one lock, then
 * compares the runtime's presence with a flag kept in the library state, so that a missing runtime
 * is reported once and not at every check. That flag is the only state changed here, and it is
 * saved only when it flips.
 */
#include "ingest/preflight.h"

#include <mutex>

#include "core/process.h"
#include "core/text.h"
#include "core/tools.h"
#include "ingest/tool_limits.h"
#include "model/state_store.h"
#include "output/ndi_command.h"
#include "platform/ndi_runtime.h"

#ifndef RUZE_SETUP_HELP_URL
// A build can define this macro itself to send operators to another help page; this value applies
// only when it has not.
#define RUZE_SETUP_HELP_URL "https://dorv.app/ruze/setup"
#endif

namespace ruze::ingest {

namespace {

constexpr const char* kSetupHelp = RUZE_SETUP_HELP_URL;
constexpr const char* kNdiVendorSite = "https://ndi.video/tools/";

// This build relies on the system's packages for the tools.
constexpr const char* kFfmpegHint = "Fix: install it from your package manager, e.g. 'sudo apt install ffmpeg'.";
constexpr const char* kFfprobeHint = "Fix: it ships with ffmpeg -- 'sudo apt install ffmpeg' installs both.";

// Gives each notice of this check the same "Setup" source, so callers choose only the severity and
// the text.
core::OperatorNotice setup(const char* severity, std::string message) {
    return core::OperatorNotice{"Setup", severity, std::move(message)};
}

}  // namespace

// A run that reached a time limit did start, so it is reported as Slow together with the text of
// that limit. Everything else that is not a success, such as a failed start or a non-zero exit
// status, falls through to the default answer, NotRunnable with an empty limit_text.
ToolCheckRun check_tool_runs(const std::string& program, const std::string& arg, const core::RunLimits& limits) {
    core::ToolCommand cmd;
    cmd.program = program;
    cmd.args = {arg};
    // Runs once the child has its process id, so that a version check does not show a console
    // window.
    cmd.on_start = [](pid_t pid) { core::hide_child_console(pid); };
    cmd.limits = limits;
    core::ToolRun run = core::run_tool(cmd);
    if (run.succeeded()) return {ToolCheck::Runs, {}};
    if (run.outcome == core::ToolRun::Outcome::TimedOut) return {ToolCheck::Slow, core::time_limit_text(run)};
    return {};
}

// No value means that the lookup found no runtime; preflight_check uses only that fact, not the
// path itself.
std::optional<std::string> ndi_runtime_path() {
    std::optional<std::string> path = platform::ndi_shim_runtime_path();
    if (!path) return std::nullopt;
    return core::utf8_lossy(*path);
}

std::vector<core::OperatorNotice> preflight_check(core::AppState& app) {
    std::vector<core::OperatorNotice> notices;
    const std::string help = kSetupHelp;
    // Holds a codec name only when the QZM output has already fallen back to raw; empty, the whole
    // codec section below is skipped.
    std::optional<std::string> fallback = app.qzm_codec_fallback;

    // Read once, so that the three tools are held to the same limits. The checks run one after
    // another, so their waits add up when several tools are slow.
    const ToolLimits tl = tool_limits();
    const core::RunLimits limits{tl.tool_check_bound, tl.tool_check};
    // A tool that started but was slow to answer is there: the warning says so, and what it means.
    auto slow = [&](const char* tool, const ToolCheckRun& check, const char* meaning) {
        notices.push_back(setup("warning", std::string(tool) + " is installed but did not answer its version check in "
                                               "time (" + check.limit_text + "); it is not missing. The machine may "
                                               "be busy: " + meaning + ".\nSetup help: " + help));
    };
    const ToolCheckRun ffmpeg = check_tool_runs(core::tool_path_beside_exe("ffmpeg"), "-version", limits);
    // Slow counts as present here. With a slow ffmpeg, a codec fallback is therefore explained by
    // the encoder and not by a missing ffmpeg.
    const bool ffmpeg_ok = ffmpeg.answer != ToolCheck::NotRunnable;
    if (ffmpeg.answer == ToolCheck::Slow)
        slow("ffmpeg", ffmpeg, "proxies, thumbnails and waveforms may take longer");
    else if (!ffmpeg_ok)
        notices.push_back(setup("error",
                                std::string("ffmpeg not found or not runnable. Proxies, thumbnails, waveforms and "
                                            "playback will fail.\n") +
                                    kFfmpegHint + "\nSetup help: " + help));
    const ToolCheckRun ffprobe = check_tool_runs(core::tool_path_beside_exe("ffprobe"), "-version", limits);
    if (ffprobe.answer == ToolCheck::Slow)
        slow("ffprobe", ffprobe, "new clips may take longer to show their length and picture");
    else if (ffprobe.answer == ToolCheck::NotRunnable)
        notices.push_back(setup("error",
                                std::string("ffprobe not found or not runnable. Clip metadata and stream probing will "
                                            "fail.\n") +
                                    kFfprobeHint + "\nSetup help: " + help));
    // A missing yt-dlp is only a warning, unlike ffmpeg and ffprobe, because local files work
    // without it.
    const ToolCheckRun ytdlp = check_tool_runs(core::tool_path_beside_exe("yt-dlp"), "--version", limits);
    if (ytdlp.answer == ToolCheck::Slow)
        slow("yt-dlp", ytdlp, "links may take longer to download");
    else if (ytdlp.answer == ToolCheck::NotRunnable)
        notices.push_back(setup(
            "warning",
            "yt-dlp not found. Adding clips from YouTube/Vimeo links is disabled (local files still work).\nFix: "
            "install yt-dlp on your PATH (e.g. 'pip install -U yt-dlp'); the macOS/Windows builds bundle it.\nSetup "
            "help: " +
                help));
    // One symptom with two causes: without ffmpeg no encoder could be tested, so blaming the GPU
    // would mislead, and the notice points to the ffmpeg error added above. Only with ffmpeg
    // present does it suggest the GPU encoder.
    if (fallback) {
        if (!ffmpeg_ok)
            notices.push_back(setup(
                "warning",
                "QZM video codec '" + *fallback +
                    "' could not be set up because ffmpeg is missing or not runnable, so QZM output fell back to "
                    "uncompressed raw (much higher bandwidth). Encoder support (including GPU/NVENC) cannot be "
                    "checked without a working ffmpeg -- this is not necessarily a GPU problem.\nFix: install or "
                    "repair ffmpeg (see the ffmpeg error above); encoders are detected automatically once it "
                    "works.\nSetup help: " +
                    help));
        else
            notices.push_back(setup(
                "warning",
                "QZM video codec '" + *fallback +
                    "' has no working encoder in this build, so QZM output fell back to uncompressed raw (much "
                    "higher bandwidth). This usually means the GPU encoder (NVENC) is unavailable.\nFix: "
                    "install/enable the GPU encoder, or set the QZM codec to raw in Settings to silence "
                    "this.\nSetup help: " +
                    help));
    }

    bool ndi_enabled;
    {
        // The setting is copied and this lock released before the library's is taken, so the two
        // are not held together here.
        std::lock_guard lock(app.live_settings->mutex);
        ndi_enabled = app.live_settings->value.ndi_enabled;
    }
    bool runtime_found = ndi_runtime_path().has_value();
    // With NDI switched off the flag stays as it was, so switching it off and on again does not
    // repeat a warning already given.
    if (ndi_enabled) {
        bool changed = false, warn = false;
        {
            std::lock_guard lock(app.library->mutex);
            model::State& st = app.library->state;
            // The flag follows the runtime's presence. Missing at the first check: it is set and
            // the operator is warned. Still missing at the second: neither branch applies and
            // nothing is said. Found at the third: it is cleared silently, so a later
            // disappearance warns again.
            if (runtime_found && st.ndi_missing_warned) {
                st.ndi_missing_warned = false;
                changed = true;
            } else if (!runtime_found && !st.ndi_missing_warned) {
                st.ndi_missing_warned = true;
                changed = warn = true;
            }
        }
        // Done after the lock's block has ended. The result is dropped on purpose: a failed save
        // does not hold back the notice.
        if (changed) (void)core::save_library(*app.library);
        if (warn) {
            notices.push_back(setup("warning",
                                    std::string("NDI runtime not detected. NDI video output is unavailable (QZM "
                                                "output is unaffected).\nFix: install the NDI Runtime (or NDI Tools) "
                                                "from ") +
                                        kNdiVendorSite + ".\nSetup help: " + help));
        }
    }
    // A runtime that is there but would not start (it failed to load, initialise or create the
    // source): the output's own reason, on every check, since nothing else tells the operator.
    if (ndi_enabled && runtime_found && app.ndi.state) {
        // Requires the runtime to be found, while the warning above requires it to be missing, so
        // one check gives at most one of the two NDI notices.
        if (auto why = app.ndi.state->failure())
            notices.push_back(setup("error", "NDI output could not start: " + *why +
                                                 ". NDI output is unavailable until the next start (QZM output is "
                                                 "unaffected).\nSetup help: " + help));
    }
    // An empty list means nothing new to tell, which includes a missing NDI runtime that was
    // already warned about.
    return notices;
}

}  // namespace ruze::ingest
