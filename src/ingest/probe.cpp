/*
 * Asks ffprobe about a media file and boils its JSON answer down to the few facts a clip needs.
 * probe_media runs the tool, parse_ffprobe_json checks the text and turns it into typed fields,
 * and reduce_probe picks the streams that count. The field readers throw on a wrong type, and
 * parse_ffprobe_json catches that at its edge, so callers get an error value. Parsing is strict
 * about the fields it reads and ignores the others. A duration or frame rate that is text but
 * makes no sense is merely left unset.
 */
#include "ingest/probe.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/tools.h"
#include "ingest/tool_limits.h"

namespace ruze::ingest {
namespace {

using nlohmann::json;

// Thrown by the field readers below and caught in parse_ffprobe_json, where its text becomes the
// error's message.
struct FieldError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Marked noreturn because opt_unsigned ends in a call to it without returning a value.
[[noreturn]] void fail(const std::string& key, const char* what) {
    throw FieldError("invalid value for key `" + key + "`: " + what);
}

// Tells an absent key (null pointer) from a key whose value is JSON null (pointer to that value).
// The pointer leads into obj and is good only while obj lives unchanged.
const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Absent and null both mean no value; any other type that is not a string fails the whole parse.
std::optional<std::string> opt_text(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) fail(key, "expected a string");
    return v->get<std::string>();
}

// The same rule for absent and null as opt_text. The JSON library stores a whole number without a
// minus sign as unsigned, so -1 reaches the "non-negative" message, while 2.5 or "2" reaches the
// last one. The max is inclusive.
std::optional<std::uint64_t> opt_unsigned(const json& obj, const char* key, std::uint64_t max) {
    const json* v = member(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > max) fail(key, "number out of range");
        return u;
    }
    if (v->is_number_integer()) fail(key, "expected a non-negative integer");
    fail(key, "expected an unsigned integer");
}

std::optional<std::uint32_t> opt_u32(const json& obj, const char* key) {
    auto u = opt_unsigned(obj, key, std::numeric_limits<std::uint32_t>::max());
    if (!u) return std::nullopt;
    // Loses nothing, since opt_unsigned has already refused what does not fit 32 bits.
    return static_cast<std::uint32_t>(*u);
}

FfprobeStream read_stream(const json& s) {
    if (!s.is_object()) throw FieldError("a stream is not an object");
    FfprobeStream st;
    st.codec_type = opt_text(s, "codec_type");
    st.codec_name = opt_text(s, "codec_name");
    st.width = opt_u32(s, "width");
    st.height = opt_u32(s, "height");
    st.r_frame_rate = opt_text(s, "r_frame_rate");
    st.channels = opt_u32(s, "channels");
    const json* d = member(s, "disposition");
    if (d && !d->is_null()) {
        if (!d->is_object()) fail("disposition", "expected an object");
        auto pic = opt_unsigned(*d, "attached_pic", 255);
        // opt_unsigned answers the same for absent and null, so the key is looked up again to give
        // each its own message. Within a disposition object this field is mandatory, unlike the
        // stream's other fields.
        if (!member(*d, "attached_pic")) throw FieldError("missing field `attached_pic`");
        if (!pic) fail("attached_pic", "expected an unsigned integer");
        // The limit of 255 passed above makes this narrowing exact.
        st.disposition = FfprobeDisposition{static_cast<std::uint8_t>(*pic)};
    }
    return st;
}

// Reads a whole string as a decimal number with an optional sign. Blanks, a lone sign, an empty
// string or trailing characters are refused, and out is written only on success.
bool parse_i32(const std::string& s, std::int32_t& out) {
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return false;
    std::int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
        // Checked after every digit, so the 64-bit sum cannot overflow however long the text is.
        // The bound is one above the largest positive value because -2147483648 is valid;
        // +2147483648 passes here and is refused by the range check after the sign is applied.
        if (v > 2147483648LL) return false;
    }
    if (neg) v = -v;
    if (v > std::numeric_limits<std::int32_t>::max() || v < std::numeric_limits<std::int32_t>::min()) return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

}  // namespace

// One bad field discards the whole answer; there is no partial result. Missing streams give an
// empty list, and a missing or null format leaves format unset.
platform::Result<FfprobeOutput> parse_ffprobe_json(const std::string& text) {
    // Duplicate keys are refused: a key set per open object.
    std::vector<std::set<std::string>> open;
    // Keeps the first repeated key. Parsing still runs to the end, so text that is also malformed
    // reports the syntax error instead.
    std::string duplicate;
    auto cb = [&](int /*depth*/, json::parse_event_t ev, json& parsed) {
        if (ev == json::parse_event_t::object_start) open.emplace_back();
        else if (ev == json::parse_event_t::object_end) {
            if (!open.empty()) open.pop_back();
        } else if (ev == json::parse_event_t::key && !open.empty()) {
            auto key = parsed.get<std::string>();
            // Only the innermost open object's set is consulted, so "width" in two different
            // streams is fine, but twice in one stream is a duplicate.
            if (!open.back().insert(key).second && duplicate.empty()) duplicate = key;
        }
        // True keeps every parsed value; the callback only watches.
        return true;
    };
    try {
        json doc = json::parse(text, cb);
        if (!duplicate.empty()) return platform::Error{"duplicate field `" + duplicate + "`", {}};
        if (!doc.is_object()) return platform::Error{"expected an object at the top level", {}};
        FfprobeOutput out;
        const json* streams = member(doc, "streams");
        if (streams) {
            if (!streams->is_array()) fail("streams", "expected an array");
            for (const auto& s : *streams) out.streams.push_back(read_stream(s));
        }
        const json* format = member(doc, "format");
        if (format && !format->is_null()) {
            if (!format->is_object()) fail("format", "expected an object");
            out.format = FfprobeFormat{opt_text(*format, "duration")};
        }
        return out;
    } catch (const std::exception& e) {
        return platform::Error{e.what(), {}};
    }
}

std::optional<double> parse_duration(const std::string& text) {
    // strtod would skip leading blanks and accept hexadecimal such as 0x10, so both are ruled out
    // beforehand; the end check then refuses trailing text such as "12.5s".
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    if (text.find('x') != std::string::npos || text.find('X') != std::string::npos) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    // An infinite or NaN length would poison every time computed from it.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

bool parse_frame_rate(const std::string& text, std::int32_t& num, std::int32_t& den) {
    auto slash = text.find('/');
    if (slash == std::string::npos) return false;
    std::int32_t n = 0, d = 0;
    if (!parse_i32(text.substr(0, slash), n) || !parse_i32(text.substr(slash + 1), d)) return false;
    // Rates such as "0/0" are refused, so the denominator is never zero for whoever divides by it.
    // "30000/1001" gives 30000 and 1001.
    if (n <= 0 || d <= 0) return false;
    num = n;
    den = d;
    return true;
}

MediaProbe reduce_probe(const FfprobeOutput& out) {
    MediaProbe p;
    if (out.format && out.format->duration) p.duration_secs = parse_duration(*out.format->duration);
    for (const auto& s : out.streams) {
        if (s.codec_type != "video") continue;
        // Cover art in an audio file appears as a video stream with attached_pic set. Skipping it
        // keeps a song with a cover from being taken for a video.
        if (s.disposition && s.disposition->attached_pic != 0) continue;
        p.width = s.width;
        p.height = s.height;
        p.video_codec = s.codec_name;
        // Left unset because parse_frame_rate fills both before it returns true, and they are read
        // only then.
        std::int32_t n, d;
        if (s.r_frame_rate && parse_frame_rate(*s.r_frame_rate, n, d)) {
            p.fps_num = n;
            p.fps_den = d;
        }
        p.audio_only = false;
        // The first real video stream decides; later ones are ignored, even when this one lacks a
        // size or a usable rate.
        break;
    }
    // A separate pass, since the audio stream may come before or after the video stream that ended
    // the first loop.
    for (const auto& s : out.streams)
        if (s.codec_type == "audio") {
            p.audio_channels = s.channels;
            break;
        }
    return p;
}

platform::Result<MediaProbe> probe_media(const std::string& path, std::stop_token stop) {
    core::ToolCommand cmd;
    cmd.program = core::tool_path_beside_exe("ffprobe");
    cmd.args = {"-v", "quiet", "-print_format", "json", "-show_streams", "-show_format", path};
    cmd.out = core::Stream::Capture;
    // A file that never ends its read (a stalled share, a device) gets no answer for ever.
    cmd.limits = quick_run(tool_limits().probe);
    // A stop request ends the run with the outcome Aborted, reported below as "aborted" and not as
    // a fault of the file.
    core::ToolRun run = core::run_tool(cmd, stop);
    switch (run.outcome) {
        case core::ToolRun::Outcome::StartFailed: return platform::Error{"ffprobe not found (install ffmpeg): "
                                                                         + run.error, {}};
        case core::ToolRun::Outcome::WaitFailed: return platform::Error{run.error, {}};
        case core::ToolRun::Outcome::Aborted: return platform::Error{"aborted", {}};
        // Has the same message as a non-zero exit, but carries the limit's text as well, which
        // tells the two apart.
        case core::ToolRun::Outcome::TimedOut: return platform::Error{"ffprobe failed for " + path,
                                                                      {core::time_limit_text(run)}};
        case core::ToolRun::Outcome::Exited: break;
    }
    // Checked before parsing, so that a failed run's output is not read as an answer.
    if (run.exit_code != 0) return platform::Error{"ffprobe failed for " + path, {}};
    auto parsed = parse_ffprobe_json(run.out);
    if (!parsed) return platform::Error{"ffprobe JSON: " + parsed.error().message, {}};
    return reduce_probe(parsed.value());
}

}  // namespace ruze::ingest
