/*
 * Finds out which video encoders work here by combining two sources: the names ffmpeg lists and an
 * attempt to open each listed candidate in process. The candidate table fixes the order of the
 * proxy encoders, while the link codecs follow a narrower rule of their own. The result is
 * returned and logged but not stored, so another call repeats the ffmpeg run and the open tests.
 */
#include "ingest/encoders.h"

#include <algorithm>
#include <sstream>

#include "core/process.h"
#include "core/text.h"
#include "core/tools.h"
#include "ingest/tool_limits.h"
#include "platform/log.h"
#include "playback/encoder.h"

namespace ruze::ingest {
namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// ["a", "b"], and [] for none.
std::string debug_list(const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + v[i] + "\"";
    }
    return out + "]";
}


}  // namespace

const std::vector<EncoderCandidate>& encoder_candidates_table() {
    // H.264 comes before HEVC, and within each group the software encoder is last. This order
    // carries over to proxy_encoders, so moving an entry changes the preference.
    static const std::vector<EncoderCandidate> table = {
        {"h264_nvenc", false}, {"h264_vaapi", true},        {"h264_amf", false}, {"h264_qsv", false},
        {"h264_videotoolbox", false}, {"libx264", false},   {"hevc_nvenc", false}, {"hevc_vaapi", true},
        {"hevc_amf", false}, {"hevc_qsv", false},           {"hevc_videotoolbox", false}, {"libx265", false},
    };
    return table;
}

std::vector<std::string> parse_encoder_listing(const std::string& text) {
    std::vector<std::string> names;
    for (const auto& raw : core::split_lines(text)) {
        std::istringstream words(raw);
        std::string first, second;
        // A line such as " V....D libx264 ..." yields "libx264". The legend line " V..... = Video"
        // yields "=", which does no harm because the names are only compared with the table.
        if (!(words >> first) || first[0] != 'V') continue;
        if (words >> second) names.push_back(second);
    }
    return names;
}

// One probe serves the start-up, the encoder list and the link sender's encoder choice.
bool probe_encoder(const std::string& name, bool device) { return playback::probe_encoder(name, device); }

EncoderProbe probe_encoders_from(const std::vector<std::string>& listed, bool (*open_test)(const std::string&, bool)) {
    EncoderProbe result;
    std::vector<std::string> usable;
    // Every listed candidate is opened: a listed encoder is no proof that it works here.
    for (const auto& c : encoder_candidates_table()) {
        if (!contains(listed, c.name)) continue;
        if (open_test(c.name, c.device)) {
            usable.push_back(c.name);
            result.proxy_encoders.push_back(c.name);
        }
    }
    auto usable_any = [&](std::initializer_list<const char*> names) {
        for (const char* n : names)
            if (contains(usable, n)) return true;
        return false;
    };
    result.link_codecs.push_back("raw");
    // Of the hardware encoders, only NVENC and VideoToolbox count for the link. Failing those,
    // libx264 is opened directly, whether or not ffmpeg listed it, so an empty listing can still
    // give "h264" while proxy_encoders stays empty. The same holds for libx265 and "h265".
    if (usable_any({"h264_nvenc", "h264_videotoolbox"}) || open_test("libx264", false)) result.link_codecs.push_back("h264");
    if (usable_any({"hevc_nvenc", "hevc_videotoolbox"}) || open_test("libx265", false)) result.link_codecs.push_back("h265");
    return result;
}

EncoderProbe probe_encoders() {
    core::ToolCommand cmd;
    cmd.program = core::tool_path_beside_exe("ffmpeg");
    cmd.args = {"-hide_banner", "-encoders"};
    cmd.out = core::Stream::Capture;
    // Start-up waits for this list: a tool that hangs must not hold the window back.
    cmd.limits = quick_run(tool_limits().encoder_list);
    core::ToolRun run = core::run_tool(cmd);
    // A run that did not exit by itself counts as an empty listing, so a missing or hanging ffmpeg
    // leaves the proxy list empty instead of failing the start-up.
    std::string listing = run.exited() ? core::utf8_lossy(run.out) : std::string();
    EncoderProbe result;
    {
        // Lives only for the open tests and is gone before the results are logged below.
        playback::QuietLibraryLog quiet;
        result = probe_encoders_from(parse_encoder_listing(listing), probe_encoder);
    }
    platform::log::info("proxy encoders: " + debug_list(result.proxy_encoders));
    platform::log::info("qzm codecs:     " + debug_list(result.link_codecs));
    return result;
}

}  // namespace ruze::ingest
