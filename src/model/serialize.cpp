/*
 * Converts the library's records to JSON text and back. The write functions send keys in a fixed
 * order to a Writer, which decides between compact and pretty layout. The read functions pull from
 * one Reader: read_members turns each key into its index in a name table, and a switch on that
 * index fills the field. Media items, scenes and endpoints may also come as arrays, where the
 * position in the array is that same index. A failure anywhere throws ParseError up through the
 * nested readers to read_text, which returns it as a platform::Error.
 */
#include "model/serialize.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace ruze::model {

using json::Reader;
using json::Writer;
using Token = json::Reader::Token;

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

void string_list(Writer& w, const std::vector<std::string>& list) {
    w.begin_array();
    for (const auto& s : list) w.string(s);
    w.end_array();
}

// With `revision_form`, the peaks' place holds `revision` (a text, or null), whatever the item holds.
void media_item(Writer& w, const MediaItem& item, bool with_peaks, bool revision_form = false,
                const std::optional<std::string>& revision = std::nullopt) {
    w.begin_object();
    w.key("id"); w.string(item.id);
    w.key("name"); w.string(item.name);
    w.key("kind"); w.string(media_kind_name(item.kind));
    w.key("source"); w.string(item.source);
    w.key("local_path"); w.string_or_null(item.local_path);
    w.key("proxy_path"); w.string_or_null(item.proxy_path);
    w.key("thumbnail_path"); w.string_or_null(item.thumbnail_path);
    w.key("thumbnail_version"); w.unsigned_integer(item.thumbnail_version);
    w.key("duration_secs"); w.number_or_null(item.duration_secs);
    w.key("width"); w.unsigned_or_null(item.width);
    w.key("height"); w.unsigned_or_null(item.height);
    w.key("fps_num"); w.integer_or_null(item.fps_num);
    w.key("fps_den"); w.integer_or_null(item.fps_den);
    w.key("in_marker_secs"); w.number_or_null(item.in_marker_secs);
    w.key("out_marker_secs"); w.number_or_null(item.out_marker_secs);
    w.key("tags"); string_list(w, item.tags);
    w.key("download_progress");
    // Written as a 32-bit value because widening to double first would show the rounding: 0.1f
    // would come out as 0.10000000149011612 instead of 0.1. A value that is not finite also
    // becomes null, which reads back as no progress.
    if (item.download_progress) w.number32(*item.download_progress);
    else w.null();
    w.key("proxying"); w.boolean(item.proxying);
    w.key("waveform_peaks");
    if (revision_form) {
        w.string_or_null(revision);
    } else if (with_peaks && item.waveform_peaks) {
        // An item with an empty peaks vector gives [], which stays distinct from null on reading:
        // present but empty, against absent.
        w.begin_array();
        for (float p : *item.waveform_peaks) w.number32(p);
        w.end_array();
    } else {
        // Covers both an item without peaks and a caller that asked to leave them out; the text
        // does not tell the two apart.
        w.null();
    }
    w.key("available"); w.boolean(item.available);
    // null here would make the file unreadable at the next start: the field is required finite.
    w.key("volume_scale"); w.number(std::isfinite(item.volume_scale) ? item.volume_scale : 1.0);
    w.key("loop_mode"); w.boolean(item.loop_mode);
    w.key("stale"); w.boolean(item.stale);
    w.end_object();
}

// F is a template argument, so its record parameter must be exactly const T&. That is why
// serialize_settings names the whole optional as T.
template <class T, void (*F)(Writer&, const T&)>
std::string compact(const T& v) {
    std::string out;
    Writer w(out, false);
    F(w, v);
    return out;
}

}  // namespace

void write_media_item(Writer& w, const MediaItem& item) { media_item(w, item, true); }

// With a revision text in the peaks' place the result is no longer a record that read_media_item
// accepts, since that expects null or an array there. With no revision the place holds null and
// the record reads back without peaks.
void write_media_item_peaks_revision(Writer& w, const MediaItem& item, const std::optional<std::string>& revision) {
    media_item(w, item, false, true, revision);
}

void write_scene(Writer& w, const Scene& scene) {
    w.begin_object();
    w.key("id"); w.string(scene.id);
    w.key("name"); w.string(scene.name);
    w.key("media_ids"); string_list(w, scene.media_ids);
    w.key("grid_cols"); w.unsigned_integer(scene.grid_cols);
    w.key("grid_rows"); w.unsigned_integer(scene.grid_rows);
    w.end_object();
}

void write_endpoint(Writer& w, const Endpoint& e) {
    w.begin_object();
    w.key("id"); w.string(e.id);
    w.key("name"); w.string(e.name);
    w.key("url"); w.string(e.url);
    w.key("body"); w.string(e.body);
    w.key("filter"); w.string(endpoint_filter_name(e.filter));
    w.end_object();
}

void write_settings(Writer& w, const std::optional<Settings>& settings) {
    // Absent settings are a bare null, which read_state turns back into an empty optional.
    if (!settings) {
        w.null();
        return;
    }
    const Settings& s = *settings;
    w.begin_object();
    w.key("announce_name"); w.string(s.announce_name);
    w.key("download_path"); w.string(s.download_path);
    w.key("proxy_media_path"); w.string(s.proxy_media_path);
    w.key("thumbnail_cache_path"); w.string(s.thumbnail_cache_path);
    w.key("api_port"); w.unsigned_integer(s.api_port);
    w.key("proxy_encoder"); w.string(s.proxy_encoder);
    w.key("output_width"); w.unsigned_integer(s.output_width);
    w.key("output_height"); w.unsigned_integer(s.output_height);
    w.key("qzm_video_codec"); w.string(s.qzm_video_codec);
    w.key("qzm_bitrate_kbps"); w.unsigned_integer(s.qzm_bitrate_kbps);
    w.key("qzm_gop_size"); w.unsigned_integer(s.qzm_gop_size);
    w.key("qzm_fec_n"); w.unsigned_integer(s.qzm_fec_n);
    w.key("ndi_enabled"); w.boolean(s.ndi_enabled);
    w.key("warn_jobs_at_exit"); w.boolean(s.warn_jobs_at_exit);
    w.end_object();
}

std::string serialize_media_item(const MediaItem& item) { return compact<MediaItem, write_media_item>(item); }
std::string serialize_scene(const Scene& scene) { return compact<Scene, write_scene>(scene); }
std::string serialize_endpoint(const Endpoint& e) { return compact<Endpoint, write_endpoint>(e); }
std::string serialize_settings(const std::optional<Settings>& s) {
    return compact<std::optional<Settings>, write_settings>(s);
}

std::string serialize_state_pretty(const State& state) {
    std::string out;
    serialize_state_pretty_into(state, out);
    return out;
}

void serialize_state_pretty_into(const State& state, std::string& out) {
    // Earlier content is dropped, but the string normally keeps its capacity, so a caller that
    // passes the same buffer again can spare the allocation.
    out.clear();
    // About 1000 bytes per pretty item; one allocation for the usual library.
    out.reserve(1024 + state.media.size() * 1024 + state.scenes.size() * 256);
    Writer w(out, true);
    w.begin_object();
    w.key("media");
    w.begin_array();
    // Peaks are left out of the whole document, so a state that is written and read back has lost
    // its waveforms.
    for (const auto& item : state.media) media_item(w, item, false);
    w.end_array();
    w.key("scenes");
    w.begin_array();
    for (const auto& scene : state.scenes) write_scene(w, scene);
    w.end_array();
    w.key("active_scene_id"); w.string_or_null(state.active_scene_id);
    w.key("settings"); write_settings(w, state.settings);
    w.key("ndi_missing_warned"); w.boolean(state.ndi_missing_warned);
    w.key("endpoints");
    w.begin_array();
    for (const auto& e : state.endpoints) write_endpoint(w, e);
    w.end_array();
    w.end_object();
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// The length N comes from the array type, so the table must be passed as an array and not as a
// pointer. The match is exact, including case, and the answer is the position in the table or -1.
template <std::size_t N>
int field_index(const char* const (&names)[N], std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (key == names[i]) return static_cast<int>(i);
    }
    return -1;
}

// Tracks which fields an object named, for the duplicate and missing-field rules.
struct Seen {
    // One bit per table index, so a table may hold at most 32 names; the longest here has 23.
    std::uint32_t bits = 0;
    void mark(Reader& r, const char* name, int i) {
        // Takes the name from the table, with i already known to be a valid index.
        if (bits & (1u << i)) r.duplicate_field(name);
        bits |= 1u << i;
    }
    bool has(int i) const { return bits & (1u << i); }
};

// An object's members: known fields go to read_field(index), unknown ones are skipped with their
// values, a field named twice is refused. Answers which fields were present.
template <std::size_t N, class F>
Seen read_members(Reader& r, const char* expected, const char* const (&names)[N], F read_field) {
    r.begin_object(expected);
    Seen seen;
    std::string_view key;
    while (r.next_key(key)) {
        int i = field_index(names, key);
        if (i < 0) {
            // The value has to be consumed even though it is not wanted, or the next call to
            // next_key would meet it where a comma or brace belongs. Unknown keys are not marked,
            // so a repeated one is no error.
            r.skip_value();
            continue;
        }
        // Marking comes before reading so that a duplicate is reported right after its key, as
        // duplicate_field needs, and the second value never overwrites the first.
        seen.mark(r, names[i], i);
        // Must consume exactly one value. The key view may be dead after this call, which is why
        // only the index is passed on.
        read_field(i);
    }
    return seen;
}

// A record written as an array: its values in field order, at least `min` and at most `max`.
template <class F>
void read_positional(Reader& r, const char* expected, int min, int max, const char* length_expected,
                     F read_field) {
    r.begin_array(expected);
    int n = 0;
    // Stops in one of two states. If the array ends early, next_element has answered false and
    // consumed the bracket. If max values were read, the bracket is still ahead and the last check
    // of this function deals with it.
    for (; n < max; ++n) {
        if (!r.next_element()) break;
        read_field(n);
    }
    // With the endpoint limits of 3 and 5, an array of two values stops at n = 2 and is refused
    // here, while one of three passes and leaves the later fields at their defaults.
    if (n < min) r.invalid_length(static_cast<std::size_t>(n), length_expected);
    // Testing n == max first keeps next_element from being called again on an array that has
    // already closed. For a full array this call consumes the closing bracket, and an element too
    // many makes it answer true.
    if (n == max && r.next_element()) r.fail_at_next("trailing characters");
}

std::vector<std::string> read_string_list(Reader& r) {
    std::vector<std::string> out;
    r.begin_array("a sequence");
    while (r.next_element()) out.push_back(r.read_string());
    return out;
}

std::optional<std::string> read_opt_string(Reader& r) {
    // When the value is not null nothing has been consumed, so the read that follows sees it
    // whole. The other optional readers rely on the same rule.
    if (r.read_null()) return std::nullopt;
    return r.read_string();
}

std::optional<double> read_opt_double(Reader& r) {
    if (r.read_null()) return std::nullopt;
    return r.read_double("f64");
}

std::uint32_t read_u32(Reader& r) {
    // The reader has already refused anything above the maximum, so the cast cannot lose bits:
    // 4294967295 passes and 4294967296 is an invalid value.
    return static_cast<std::uint32_t>(r.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::optional<std::uint32_t> read_opt_u32(Reader& r) {
    if (r.read_null()) return std::nullopt;
    return read_u32(r);
}

std::optional<std::int32_t> read_opt_i32(Reader& r) {
    if (r.read_null()) return std::nullopt;
    return static_cast<std::int32_t>(r.read_signed(std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max(), "i32"));
}

std::uint8_t read_u8(Reader& r) { return static_cast<std::uint8_t>(r.read_unsigned(255, "u8")); }

// Parsed with double precision and then narrowed, so values can be rounded to the nearest float.
float read_f32(Reader& r) { return static_cast<float>(r.read_double("f32")); }

// A unit enumeration: its string, or an object whose only key is the string, with null.
template <class E, std::size_t N>
E read_variant(Reader& r, const char* const (&names)[N], const char* accepted, const char* expected) {
    // The table index is cast straight to the enumeration, so the names must stand in the order of
    // the enumerator values: "vimeo" is at index 3 and MediaKind::Vimeo is 3.
    auto match = [&](std::string_view s) -> E {
        int i = field_index(names, s);
        if (i < 0) r.unknown_variant(s, accepted);
        return static_cast<E>(i);
    };
    // Peeking consumes nothing, so either form can still be read from its start, and invalid_type
    // can describe the value it refuses.
    Token t = r.peek();
    if (t == Token::String) return match(r.read_string());
    if (t != Token::Object) r.invalid_type(expected);
    r.begin_object(expected);
    std::string_view key;
    // An empty object has no variant name. Its brace is already consumed, so the error is placed
    // at the current offset.
    if (!r.next_key(key)) r.fail_after("invalid type: map, expected " + std::string(expected), r.offset());
    // Has to come before read_null, because the key view lives only until the next reading call.
    E value = match(key);
    // For example {"both": null} gives EndpointFilter::Both, while {"both": 1} fails here.
    if (!r.read_null()) r.invalid_type("unit");
    // This call also consumes the closing brace in the good case; a second key is refused.
    if (r.next_key(key)) r.fail_after("expected `}`", r.offset());
    return value;
}

// Must agree with media_kind_name in spelling and with MediaKind in order, or written files would
// read back as another kind or not at all. The accepted list below is only error text and has to
// be kept in step by hand.
const char* const kKindNames[] = {"local_video", "local_audio", "you_tube", "vimeo", "remote_video"};
const char* const kKindAccepted =
    "one of `local_video`, `local_audio`, `you_tube`, `vimeo`, `remote_video`";
const char* const kFilterNames[] = {"both", "video_only", "audio_only"};
const char* const kFilterAccepted = "one of `both`, `video_only`, `audio_only`";

}  // namespace

MediaKind read_kind(Reader& r) {
    return read_variant<MediaKind>(r, kKindNames, kKindAccepted, "enum MediaKind");
}

EndpointFilter read_filter(Reader& r) {
    return read_variant<EndpointFilter>(r, kFilterNames, kFilterAccepted, "enum EndpointFilter");
}

// --- MediaItem

const char* const kItemFields[] = {
    "id", "name", "kind", "source", "local_path", "proxy_path", "thumbnail_path",
    "thumbnail_version", "duration_secs", "width", "height", "fps_num", "fps_den",
    "in_marker_secs", "out_marker_secs", "tags", "download_progress", "proxying",
    "waveform_peaks", "available", "volume_scale", "loop_mode", "stale"};
// Indices into kItemFields: id, name, kind, source, tags and available. The other fields keep the
// MediaItem initialisers when an object leaves them out.
constexpr int kItemRequired[] = {0, 1, 2, 3, 15, 19};

// The case numbers are positions in kItemFields and serve both the object and the array form.
// Inserting a name in the middle shifts the later cases, the indices in kItemRequired and the
// element counts in read_media_item, so all of them must change together.
static void read_item_field(Reader& r, MediaItem& item, int i) {
    switch (i) {
        case 0: item.id = r.read_string(); break;
        case 1: item.name = r.read_string(); break;
        case 2: item.kind = read_kind(r); break;
        case 3: item.source = r.read_string(); break;
        case 4: item.local_path = read_opt_string(r); break;
        case 5: item.proxy_path = read_opt_string(r); break;
        case 6: item.thumbnail_path = read_opt_string(r); break;
        case 7: item.thumbnail_version = read_u32(r); break;
        case 8: item.duration_secs = read_opt_double(r); break;
        case 9: item.width = read_opt_u32(r); break;
        case 10: item.height = read_opt_u32(r); break;
        case 11: item.fps_num = read_opt_i32(r); break;
        case 12: item.fps_den = read_opt_i32(r); break;
        case 13: item.in_marker_secs = read_opt_double(r); break;
        case 14: item.out_marker_secs = read_opt_double(r); break;
        case 15: item.tags = read_string_list(r); break;
        case 16:
            if (r.read_null()) item.download_progress.reset();
            else item.download_progress = read_f32(r);
            break;
        case 17: item.proxying = r.read_bool(); break;
        case 18:
            if (r.read_null()) {
                item.waveform_peaks.reset();
            } else {
                // Peaks are gathered in a local vector and moved in once the array is complete. An
                // empty array leaves a vector that is present but empty.
                std::vector<float> peaks;
                r.begin_array("a sequence");
                while (r.next_element()) peaks.push_back(read_f32(r));
                item.waveform_peaks = std::move(peaks);
            }
            break;
        case 19: item.available = r.read_bool(); break;
        case 20: item.volume_scale = r.read_double("f64"); break;
        case 21: item.loop_mode = r.read_bool(); break;
        case 22: item.stale = r.read_bool(); break;
    }
}

MediaItem read_media_item(Reader& r) {
    MediaItem item;
    auto field = [&](int i) { read_item_field(r, item, i); };
    if (r.peek() == Token::Array) {
        // The minimum of 20 reaches through available at index 19, so an array may drop just
        // volume_scale, loop_mode and stale, which then keep 1.0, false and false. Earlier
        // optional values cannot be skipped by position and need a null.
        read_positional(r, "struct MediaItem", 20, 23, "struct MediaItem with 23 elements", field);
        return item;
    }
    Seen seen = read_members(r, "struct MediaItem", kItemFields, field);
    // The list is in table order, so when several fields are absent the error names the earliest.
    // The check follows read_members because missing_field reports a position after the closing
    // brace.
    for (int i : kItemRequired)
        if (!seen.has(i)) r.missing_field(kItemFields[i]);
    return item;
}

// --- Scene

const char* const kSceneFields[] = {"id", "name", "media_ids", "grid_cols", "grid_rows"};

static void read_scene_field(Reader& r, Scene& scene, int i) {
    switch (i) {
        case 0: scene.id = r.read_string(); break;
        case 1: scene.name = r.read_string(); break;
        case 2: scene.media_ids = read_string_list(r); break;
        // Grid sizes take the full range 0 to 255, zero included; 256 is an invalid value.
        case 3: scene.grid_cols = read_u8(r); break;
        case 4: scene.grid_rows = read_u8(r); break;
    }
}

Scene read_scene(Reader& r) {
    Scene scene;
    auto field = [&](int i) { read_scene_field(r, scene, i); };
    if (r.peek() == Token::Array) {
        // Minimum and maximum are equal: no field of a scene is optional in either form, so the 8
        // by 4 default never stands in for an absent size.
        read_positional(r, "struct Scene", 5, 5, "struct Scene with 5 elements", field);
        return scene;
    }
    Seen seen = read_members(r, "struct Scene", kSceneFields, field);
    for (int i = 0; i < 5; ++i)
        if (!seen.has(i)) r.missing_field(kSceneFields[i]);
    return scene;
}

// --- Endpoint

const char* const kEndpointFields[] = {"id", "name", "url", "body", "filter"};

static void read_endpoint_field(Reader& r, Endpoint& e, int i) {
    switch (i) {
        case 0: e.id = r.read_string(); break;
        case 1: e.name = r.read_string(); break;
        case 2: e.url = r.read_string(); break;
        case 3: e.body = r.read_string(); break;
        case 4: e.filter = read_filter(r); break;
    }
}

Endpoint read_endpoint(Reader& r) {
    Endpoint e;
    auto field = [&](int i) { read_endpoint_field(r, e, i); };
    if (r.peek() == Token::Array) {
        // The minimum of three covers id, name and url. An object may leave out name, but an array
        // cannot, because url comes after it.
        read_positional(r, "struct Endpoint", 3, 5, "struct Endpoint with 5 elements", field);
        return e;
    }
    Seen seen = read_members(r, "struct Endpoint", kEndpointFields, field);
    // Without name or body the strings stay empty, and without filter the endpoint keeps
    // EndpointFilter::Both.
    if (!seen.has(0)) r.missing_field("id");
    if (!seen.has(2)) r.missing_field("url");
    return e;
}

// --- Settings

const char* const kSettingsFields[] = {
    "announce_name", "download_path", "proxy_media_path", "thumbnail_cache_path", "api_port",
    "proxy_encoder", "output_width", "output_height", "qzm_video_codec", "qzm_bitrate_kbps",
    "qzm_gop_size", "qzm_fec_n", "ndi_enabled", "warn_jobs_at_exit"};

Settings read_settings(Reader& r) {
    Settings s;  // the defaults of the six optional keys
    // Settings have no array form: read_members starts with begin_object, which expects an object.
    Seen seen = read_members(r, "struct Settings", kSettingsFields, [&](int i) {
        switch (i) {
            case 0: s.announce_name = r.read_string(); break;
            case 1: s.download_path = r.read_string(); break;
            case 2: s.proxy_media_path = r.read_string(); break;
            case 3: s.thumbnail_cache_path = r.read_string(); break;
            // The port is checked for its 16-bit range only, so 0 is accepted and 65536 refused.
            case 4: s.api_port = static_cast<std::uint16_t>(r.read_unsigned(65535, "u16")); break;
            case 5: s.proxy_encoder = r.read_string(); break;
            case 6: s.output_width = read_u32(r); break;
            case 7: s.output_height = read_u32(r); break;
            case 8: s.qzm_video_codec = r.read_string(); break;
            case 9: s.qzm_bitrate_kbps = read_u32(r); break;
            case 10: s.qzm_gop_size = read_u32(r); break;
            case 11: s.qzm_fec_n = read_u8(r); break;
            case 12: s.ndi_enabled = r.read_bool(); break;
            case 13: s.warn_jobs_at_exit = r.read_bool(); break;
        }
    });
    // Indices 0 to 7 run from announce_name to output_height. The required fields must stay at the
    // front of the table, since this loop knows them by position alone.
    for (int i = 0; i < 8; ++i)
        if (!seen.has(i)) r.missing_field(kSettingsFields[i]);
    return s;
}

// --- State

const char* const kStateFields[] = {"media", "scenes", "active_scene_id", "settings",
                                    "ndi_missing_warned", "endpoints"};

std::vector<Scene> read_scene_list(Reader& r) {
    std::vector<Scene> out;
    r.begin_array("a sequence");
    while (r.next_element()) out.push_back(read_scene(r));
    return out;
}

std::vector<Endpoint> read_endpoint_list(Reader& r) {
    std::vector<Endpoint> out;
    r.begin_array("a sequence");
    while (r.next_element()) out.push_back(read_endpoint(r));
    return out;
}

State read_state(Reader& r) {
    State st;
    // The answer about present fields is not used, so every key is optional and {} reads as an
    // empty State. A key that is present must still have the right type: null will do for
    // active_scene_id and settings but not for the lists.
    read_members(r, "struct State", kStateFields, [&](int i) {
        switch (i) {
            case 0:
                st.media.clear();
                r.begin_array("a sequence");
                while (r.next_element()) st.media.push_back(read_media_item(r));
                break;
            case 1: st.scenes = read_scene_list(r); break;
            case 2: st.active_scene_id = read_opt_string(r); break;
            case 3:
                if (r.read_null()) st.settings.reset();
                else st.settings = read_settings(r);
                break;
            case 4: st.ndi_missing_warned = r.read_bool(); break;
            case 5: st.endpoints = read_endpoint_list(r); break;
        }
    });
    return st;
}

namespace {

// Reads one whole text with `read`; only white space may follow the value.
template <class T, class F>
platform::Result<T> read_text(std::string_view text, F read) {
    // The reader only views the text, which must stay alive during this call; the records keep
    // their own strings. Just ParseError becomes an error result, so other exceptions, such as a
    // failed allocation, pass through to the caller.
    try {
        Reader r(text);
        T value = read(r);
        // Runs before the value is returned, so a good record followed by further text counts as a
        // failure and no partial result gets out.
        r.finish();
        return value;
    } catch (const json::ParseError& e) {
        return platform::Error{e.what(), {}};
    }
}

}  // namespace

platform::Result<State> deserialize_state(std::string_view text) {
    return read_text<State>(text, read_state);
}
// Expects an object, so the null that serialize_settings writes for absent settings is an error
// here; only read_state gives that null a meaning.
platform::Result<Settings> deserialize_settings(std::string_view text) {
    return read_text<Settings>(text, read_settings);
}
platform::Result<std::vector<Endpoint>> deserialize_endpoint_list(std::string_view text) {
    return read_text<std::vector<Endpoint>>(text, read_endpoint_list);
}
platform::Result<MediaItem> deserialize_media_item(std::string_view text) {
    return read_text<MediaItem>(text, read_media_item);
}
platform::Result<std::vector<Scene>> deserialize_scene_list(std::string_view text) {
    return read_text<std::vector<Scene>>(text, read_scene_list);
}

}  // namespace ruze::model
