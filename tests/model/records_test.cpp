/*
 * Checks how media items, scenes, endpoints, settings and the whole state turn into JSON and back,
 * and how new records and lookups behave. Writing is compared with exact text, including field
 * order, because that order also gives meaning to the array form that some records accept. Reading
 * is checked from two sides: which members may be absent, unknown or written in another form, and
 * which message and position a refusal gives. Shared sample records and a minimal item text feed
 * many cases, so changing one of them shifts expected texts and columns further down.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <string>

#include "model/json.h"
#include "model/records.h"
#include "model/serialize.h"

namespace ruze::model {
namespace {

// Fills the item with values that differ from each other and mostly from the defaults, so a field
// that is lost or swapped shows up in the comparison. kFullItemCompact spells out the same item
// and must be changed along with it.
MediaItem full_item() {
    MediaItem m;
    m.id = "3f2b8c1e-0000-4000-8000-000000000001";
    m.name = "Intro \"loud\"";
    m.kind = MediaKind::LocalAudio;
    m.source = "C:\\clips\\intro.wav";
    m.local_path = "/media/intro.wav";
    m.proxy_path = std::nullopt;
    m.thumbnail_path = "/thumbs/intro.jpg";
    // The largest 32-bit unsigned value; a signed 32-bit path would turn it into -1.
    m.thumbnail_version = 4294967295u;
    m.duration_secs = 12.0;
    m.width = 1920;
    m.height = 1080;
    m.fps_num = -1;
    m.fps_den = 1001;
    m.in_marker_secs = 0.1;
    m.out_marker_secs = std::nullopt;
    m.tags = {"a", "b"};
    // A 32-bit float, expected in the output as 0.3 and not as the longer digits of its value
    // widened to double.
    m.download_progress = 0.3f;
    m.proxying = true;
    m.waveform_peaks = std::vector<float>{0.5f, 0.1f};
    m.available = false;
    m.volume_scale = 0.75;
    m.loop_mode = true;
    m.stale = false;
    return m;
}

// The 23 members stand in the order the writer must keep. Optional fields without a value are
// written as null and not left out.
const char kFullItemCompact[] =
    "{\"id\":\"3f2b8c1e-0000-4000-8000-000000000001\",\"name\":\"Intro \\\"loud\\\"\","
    "\"kind\":\"local_audio\",\"source\":\"C:\\\\clips\\\\intro.wav\",\"local_path\":\"/media/intro.wav\","
    "\"proxy_path\":null,\"thumbnail_path\":\"/thumbs/intro.jpg\",\"thumbnail_version\":4294967295,"
    "\"duration_secs\":12.0,\"width\":1920,\"height\":1080,\"fps_num\":-1,\"fps_den\":1001,"
    "\"in_marker_secs\":0.1,\"out_marker_secs\":null,\"tags\":[\"a\",\"b\"],\"download_progress\":0.3,"
    "\"proxying\":true,\"waveform_peaks\":[0.5,0.1],\"available\":false,\"volume_scale\":0.75,"
    "\"loop_mode\":true,\"stale\":false}";

// Holds the six members an item can't be read without. It is 76 bytes long, and the expected
// columns in the error table are counted from that, so any edit here moves them.
const char kMinimalItem[] =
    "{\"id\":\"i\",\"name\":\"n\",\"kind\":\"vimeo\",\"source\":\"s\",\"tags\":[],\"available\":true}";

std::string error_of(const platform::Error& e) {
    return e.message;
}

// Reduces a result to one string, "ok" or the error message, so that a single comparison covers
// both an unexpected success and a wrong message.
template <class T>
std::string outcome(const platform::Result<T>& r) {
    return r.ok() ? "ok" : error_of(r.error());
}

TEST(MediaItemJson, CompactFormHasEveryFieldInOrder) {
    EXPECT_EQ(serialize_media_item(full_item()), kFullItemCompact);
    MediaItem fresh = new_media_item("x", MediaKind::RemoteVideo, "https://example.com/v");
    // new_media_item assigns a random id, which must be replaced before the text can be compared.
    fresh.id = "i";
    EXPECT_EQ(serialize_media_item(fresh),
              "{\"id\":\"i\",\"name\":\"x\",\"kind\":\"remote_video\",\"source\":\"https://example.com/v\","
              "\"local_path\":null,\"proxy_path\":null,\"thumbnail_path\":null,\"thumbnail_version\":0,"
              "\"duration_secs\":null,\"width\":null,\"height\":null,\"fps_num\":null,\"fps_den\":null,"
              "\"in_marker_secs\":null,\"out_marker_secs\":null,\"tags\":[],\"download_progress\":null,"
              "\"proxying\":false,\"waveform_peaks\":null,\"available\":true,\"volume_scale\":1.0,"
              "\"loop_mode\":false,\"stale\":false}");
}

TEST(MediaItemJson, NonFiniteValuesAreWrittenSafely) {
    MediaItem m = full_item();
    m.duration_secs = std::numeric_limits<double>::infinity();
    m.download_progress = std::numeric_limits<float>::quiet_NaN();
    // A list that is present but empty must come out as [], distinct from the null of a list that
    // was never set.
    m.waveform_peaks = std::vector<float>{};
    m.volume_scale = std::nan("");
    std::string text = serialize_media_item(m);
    EXPECT_NE(text.find("\"duration_secs\":null"), std::string::npos);
    EXPECT_NE(text.find("\"download_progress\":null"), std::string::npos);
    EXPECT_NE(text.find("\"waveform_peaks\":[]"), std::string::npos);
    // null would be refused by the reader and stop the next start: a non-finite volume is 1.0.
    EXPECT_NE(text.find("\"volume_scale\":1.0"), std::string::npos);
    // The round trip loses information by design of the format: infinity is written as null, and
    // null reads back as no value.
    auto back = deserialize_media_item(text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_FALSE(back.value().download_progress.has_value());
    EXPECT_FALSE(back.value().duration_secs.has_value());
    EXPECT_EQ(back.value().volume_scale, 1.0);
}

TEST(MediaItemJson, CompactAndPrettyFormsReadBackEqual) {
    MediaItem m = full_item();
    auto compact = deserialize_media_item(serialize_media_item(m));
    ASSERT_TRUE(compact.ok()) << compact.error().message;
    // Compares the whole record, and holds exactly for 0.1 and 0.3f because the shortest number
    // text still reads back to the same bits.
    EXPECT_EQ(compact.value(), m);

    State st;
    st.media.push_back(m);
    std::string pretty = serialize_state_pretty(st);
    auto back = deserialize_state(pretty);
    ASSERT_TRUE(back.ok()) << back.error().message;
    m.waveform_peaks.reset();  // the state file never holds peaks
    EXPECT_EQ(back.value().media.at(0), m);
}

TEST(MediaItemJson, ReadingAcceptsDefaultsAndAlternativeForms) {
    auto minimal = deserialize_media_item(kMinimalItem);
    ASSERT_TRUE(minimal.ok()) << minimal.error().message;
    // Available is not set here although the text gives it as true, so the comparison also shows
    // that a default item is available.
    MediaItem expect;
    expect.id = "i";
    expect.name = "n";
    expect.kind = MediaKind::Vimeo;
    expect.source = "s";
    EXPECT_EQ(minimal.value(), expect);

    struct Case {
        std::string text;
        MediaItem (*expect)();
    };
    // Inserts extra members just before the closing brace, so each piece must bring its own
    // leading comma.
    auto with = [](std::string_view extra) {
        std::string s = kMinimalItem;
        s.insert(s.size() - 1, extra);
        return s;
    };
    // A failed read is recorded once and replaced by a default item, so the remaining cases still
    // run.
    auto check = [](const std::string& text) {
        auto r = deserialize_media_item(text);
        EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
        return r.ok() ? r.value() : MediaItem{};
    };
    // A whole number without a fraction is accepted where a double is expected; the opposite, 1.5
    // for an integer field, is refused.
    EXPECT_EQ(check(with(",\"volume_scale\":1")).volume_scale, 1.0);
    EXPECT_FALSE(check(with(",\"download_progress\":null")).download_progress.has_value());
    // Member names are case-sensitive: "Name" is unknown and skipped, so it neither replaces
    // "name" nor counts as a duplicate of it. A skipped value may itself be nested.
    EXPECT_EQ(check(with(",\"Name\":\"other\",\"volume\":[1,{\"x\":null}]")).name, "n");
    // These are the lowest signed and the highest unsigned 32-bit values, the last ones accepted
    // in each direction.
    EXPECT_EQ(check(with(",\"fps_num\":-2147483648,\"width\":4294967295")).fps_num, -2147483648);
    // The result must be the float nearest to 0.1; comparing with the double 0.1 would fail,
    // because the two differ after widening.
    EXPECT_EQ(check(with(",\"download_progress\":0.1")).download_progress, 0.1f);
    EXPECT_EQ(check(with(",\"waveform_peaks\":[1,0.5,-2]")).waveform_peaks, (std::vector<float>{1, 0.5f, -2}));
    // Besides a plain string, an enum may be an object with the variant's name as its single key
    // and null as its value.
    EXPECT_EQ(check("{\"id\":\"i\",\"name\":\"n\",\"kind\":{\"vimeo\":null},\"source\":\"s\",\"tags\":[],"
                    "\"available\":true}")
                  .kind,
              MediaKind::Vimeo);
    // The same form with white space inside it and with the kind placed first, since member order
    // doesn't matter in objects.
    EXPECT_EQ(check("{\"kind\" : { \"local_audio\" : null } ,\"id\":\"i\",\"name\":\"n\",\"source\":\"s\","
                    "\"tags\":[],\"available\":true}")
                  .kind,
              MediaKind::LocalAudio);

    // Array form: 20 values, the last three fields take their defaults.
    std::string twenty =
        "[\"i\",\"n\",\"you_tube\",\"s\",null,null,null,0,null,null,null,null,null,null,null,[],null,false,null,true]";
    // In the array form the position alone decides which field a value belongs to, so a new field
    // in the middle of the record would change the meaning of stored arrays.
    MediaItem a = check(twenty);
    EXPECT_EQ(a.kind, MediaKind::YouTube);
    EXPECT_EQ(a.volume_scale, 1.0);
    EXPECT_FALSE(a.loop_mode);
    EXPECT_FALSE(a.stale);
    // Replacing the closing bracket with three more values gives the full 23, the last of which is
    // stale.
    EXPECT_TRUE(check(twenty.substr(0, twenty.size() - 1) + ",0.5,true,true]").stale);
}

TEST(MediaItemJson, ReadingErrors) {
    auto with = [](std::string_view extra) {
        std::string s = kMinimalItem;
        s.insert(s.size() - 1, extra);
        return s;
    };
    // The member text must include the comma that goes with it, or the rest is no longer valid
    // JSON. Text that isn't found makes erase throw, so a mistyped member can't pass unnoticed.
    auto without = [](std::string_view member) {
        std::string s = kMinimalItem;
        auto at = s.find(member);
        s.erase(at, member.size());
        return s;
    };
    struct Case {
        std::string text;
        std::string error;
    };
    // A missing field is reported at the object's closing brace: removing the 17 bytes of
    // available leaves 59 of 76, hence column 59. A duplicate is reported at the end of the second
    // key, before its value is read, which is why "tags":null gives a duplicate error and not a
    // type error. In the array form, too few values give an invalid length at the closing bracket,
    // and too many give trailing characters at the first extra value.
    const Case cases[] = {
        {without(",\"available\":true"), "missing field `available` at line 1 column 59"},
        {without("\"id\":\"i\","), "missing field `id` at line 1 column 67"},
        {without(",\"tags\":[]"), "missing field `tags` at line 1 column 66"},
        {with(",\"name\":\"m\""), "duplicate field `name` at line 1 column 82"},
        {with(",\"stale\":true,\"stale\":true"), "duplicate field `stale` at line 1 column 96"},
        {"{\"id\":null}", "invalid type: null, expected a string at line 1 column 10"},
        {with(",\"volume_scale\":null"), "invalid type: null, expected f64 at line 1 column 95"},
        {with(",\"width\":-1"), "invalid value: integer `-1`, expected u32 at line 1 column 86"},
        {with(",\"width\":1.5"), "invalid type: floating point `1.5`, expected u32 at line 1 column 87"},
        {with(",\"width\":4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 94"},
        {with(",\"fps_den\":2147483648"), "invalid value: integer `2147483648`, expected i32 at line 1 column 96"},
        {with(",\"proxying\":1"), "invalid type: integer `1`, expected a boolean at line 1 column 88"},
        {with(",\"tags\":null"), "duplicate field `tags` at line 1 column 82"},
        {"{\"tags\":[1]}", "invalid type: integer `1`, expected a string at line 1 column 10"},
        {"{\"tags\":\"a\"}", "invalid type: string \"a\", expected a sequence at line 1 column 11"},
        {"{\"waveform_peaks\":[null]}", "invalid type: null, expected f32 at line 1 column 23"},
        {"{\"kind\":\"Vimeo\"}",
         "unknown variant `Vimeo`, expected one of `local_video`, `local_audio`, `you_tube`, `vimeo`, "
         "`remote_video` at line 1 column 15"},
        {"{\"kind\":\"youtube\"}",
         "unknown variant `youtube`, expected one of `local_video`, `local_audio`, `you_tube`, `vimeo`, "
         "`remote_video` at line 1 column 17"},
        {"{\"kind\":3}", "invalid type: integer `3`, expected enum MediaKind at line 1 column 9"},
        {"{\"kind\":{\"vimeo\":1}}", "invalid type: integer `1`, expected unit at line 1 column 18"},
        {"{\"kind\":{\"vimeo\":null,\"x\":null}}", "expected `}` at line 1 column 26"},
        {"{\"kind\":{\"video\":null}}",
         "unknown variant `video`, expected one of `local_video`, `local_audio`, `you_tube`, `vimeo`, "
         "`remote_video` at line 1 column 17"},
        {"\"item\"", "invalid type: string \"item\", expected struct MediaItem at line 1 column 6"},
        {"[\"i\",\"n\",\"vimeo\",\"s\",null,null,null,0,null,null,null,null,null,null,null,[],null,false,null]",
         "invalid length 19, expected struct MediaItem with 23 elements at line 1 column 92"},
        {"[\"i\",\"n\",\"vimeo\",\"s\",null,null,null,0,null,null,null,null,null,null,null,[],null,false,null,"
         "true,1,false,false,0]",
         "trailing characters at line 1 column 112"},
        {std::string(kMinimalItem) + "x", "trailing characters at line 1 column 77"},
        {std::string(kMinimalItem).substr(0, 40), "EOF while parsing a string at line 1 column 40"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(deserialize_media_item(c.text)), c.error) << c.text;
}

TEST(SceneJson, FormsAndReadingRules) {
    // The id is random, so the expected text takes it from the scene itself.
    Scene s = new_scene("Main");
    EXPECT_EQ(serialize_scene(s), "{\"id\":\"" + s.id + "\",\"name\":\"Main\",\"media_ids\":[],\"grid_cols\":8,\"grid_rows\":4}");

    // Reading a scene doesn't check its contents against anything else: repeated and unknown media
    // ids are kept in order, and a grid of 0 columns passes, since the range of an 8-bit value is
    // the one limit applied. The second scene uses the array form, and both forms may stand in one
    // list.
    auto ok = deserialize_scene_list(
        "[{\"id\":\"a\",\"name\":\"A\",\"media_ids\":[\"x\",\"x\",\"nope\"],\"grid_cols\":0,\"grid_rows\":255,"
        "\"extra\":{\"deep\":[1,2]}},[\"b\",\"B\",[],6,3]]");
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    ASSERT_EQ(ok.value().size(), 2u);
    EXPECT_EQ(ok.value()[0].media_ids, (std::vector<std::string>{"x", "x", "nope"}));
    EXPECT_EQ(ok.value()[0].grid_cols, 0);
    EXPECT_EQ(ok.value()[0].grid_rows, 255);
    EXPECT_EQ(ok.value()[1].name, "B");
    EXPECT_EQ(ok.value()[1].grid_cols, 6);
    EXPECT_TRUE(deserialize_scene_list("[]").ok());

    // Left without its closing brace and without grid_rows, so each case can end it differently.
    // It is 49 bytes long; with the bracket in front and the brace behind, the missing field is
    // reported at column 51.
    const std::string base = "{\"id\":\"a\",\"name\":\"A\",\"media_ids\":[],\"grid_cols\":8";
    struct Case {
        std::string text;
        std::string error;
    };
    // The value 8.0 is refused for a grid size although it is whole, because the spelling with a
    // fraction makes it floating point. The 4-value array shows that a scene has no optional
    // fields: all five must be there.
    const Case cases[] = {
        {"[" + base + "}]", "missing field `grid_rows` at line 1 column 51"},
        {"[" + base + ",\"grid_rows\":256}]", "invalid value: integer `256`, expected u8 at line 1 column 66"},
        {"[" + base + ",\"grid_rows\":-1}]", "invalid value: integer `-1`, expected u8 at line 1 column 65"},
        {"[" + base + ",\"grid_rows\":8.0}]", "invalid type: floating point `8.0`, expected u8 at line 1 column 66"},
        {"[" + base + ",\"grid_rows\":null}]", "invalid type: null, expected u8 at line 1 column 67"},
        {"[" + base + ",\"grid_rows\":4,\"media_ids\":[]}]", "duplicate field `media_ids` at line 1 column 76"},
        {"[[\"b\",\"B\",[],6]]", "invalid length 4, expected struct Scene with 5 elements at line 1 column 15"},
        {"[[\"b\",\"B\",[],6,3,1]]", "trailing characters at line 1 column 18"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
        {"null", "invalid type: null, expected a sequence at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(deserialize_scene_list(c.text)), c.error) << c.text;
}

TEST(EndpointJson, FormsDefaultsAndReadingRules) {
    // The body is free text, so something that isn't valid JSON must be stored as an escaped
    // string, and the placeholder in the url must pass through untouched.
    Endpoint e{"e1", "", "http://h/{{CLIP_NAME}}", "not json {", EndpointFilter::AudioOnly};
    EXPECT_EQ(serialize_endpoint(e),
              "{\"id\":\"e1\",\"name\":\"\",\"url\":\"http://h/{{CLIP_NAME}}\",\"body\":\"not json {\","
              "\"filter\":\"audio_only\"}");

    // Four ways to give an endpoint: an object with nothing but id and url, an array that stops
    // after the url, an object with the filter in its object form, and the writer's own output.
    // "Url" holds a number and is still accepted, since an unknown member's value isn't held to a
    // type.
    auto ok = deserialize_endpoint_list(
        "[{\"id\":\"a\",\"url\":\"u\"},[\"b\",\"B\",\"v\"],{\"id\":\"c\",\"url\":\"w\",\"filter\":{\"video_only\":null},"
        "\"Url\":1}," + serialize_endpoint(e) + "]");
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    ASSERT_EQ(ok.value().size(), 4u);
    EXPECT_EQ(ok.value()[0], (Endpoint{"a", "", "u", "", EndpointFilter::Both}));
    EXPECT_EQ(ok.value()[1], (Endpoint{"b", "B", "v", "", EndpointFilter::Both}));
    EXPECT_EQ(ok.value()[2].filter, EndpointFilter::VideoOnly);
    EXPECT_EQ(ok.value()[3], e);

    struct Case {
        std::string text;
        std::string error;
    };
    // Because "Url" doesn't count as url, the first case ends in a missing field. Leaving out the
    // filter gives Both, but an explicit null is refused: a default covers absence, not null. An
    // array of two values stops before the url, which is required, so it is too short.
    const Case cases[] = {
        {"[{\"id\":\"a\",\"Url\":\"u\"}]", "missing field `url` at line 1 column 21"},
        {"[{\"url\":\"u\"}]", "missing field `id` at line 1 column 12"},
        {"[{\"id\":\"a\",\"url\":\"u\",\"filter\":\"Both\"}]",
         "unknown variant `Both`, expected one of `both`, `video_only`, `audio_only` at line 1 column 36"},
        {"[{\"id\":\"a\",\"url\":\"u\",\"filter\":\"audio\"}]",
         "unknown variant `audio`, expected one of `both`, `video_only`, `audio_only` at line 1 column 37"},
        {"[{\"id\":\"a\",\"url\":\"u\",\"filter\":null}]",
         "invalid type: null, expected enum EndpointFilter at line 1 column 34"},
        {"[{\"id\":\"a\",\"url\":\"u\",\"body\":null}]", "invalid type: null, expected a string at line 1 column 32"},
        {"[{\"id\":\"a\",\"url\":\"u\",\"id\":\"b\"}]", "duplicate field `id` at line 1 column 25"},
        {"[[\"b\",\"B\"]]", "invalid length 2, expected struct Endpoint with 5 elements at line 1 column 10"},
        {"[[\"b\",\"B\",\"v\",\"\",\"both\",1]]", "trailing characters at line 1 column 25"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(deserialize_endpoint_list(c.text)), c.error) << c.text;
}

// Sets some fields away from their defaults and leaves others alone, such as the encoder, the
// output size and the bitrate, so the written text shows both given and default values.
Settings sample_settings() {
    Settings s;
    s.announce_name = "Stage \u00e9";
    s.download_path = "/d";
    s.proxy_media_path = "/p";
    s.thumbnail_cache_path = "/t";
    s.api_port = 0;
    s.qzm_fec_n = 8;
    s.qzm_video_codec = "h265";
    s.ndi_enabled = true;
    s.warn_jobs_at_exit = false;
    return s;
}

TEST(SettingsJson, FormsDefaultsAndReadingRules) {
    // Settings that were never made are written as null, which the state reader accepts for its
    // settings member.
    EXPECT_EQ(serialize_settings(std::nullopt), "null");
    const std::string text = serialize_settings(sample_settings());
    EXPECT_EQ(text,
              "{\"announce_name\":\"Stage \u00e9\",\"download_path\":\"/d\",\"proxy_media_path\":\"/p\","
              "\"thumbnail_cache_path\":\"/t\",\"api_port\":0,\"proxy_encoder\":\"libx264\",\"output_width\":1920,"
              "\"output_height\":1080,\"qzm_video_codec\":\"h265\",\"qzm_bitrate_kbps\":8000,\"qzm_gop_size\":30,"
              "\"qzm_fec_n\":8,\"ndi_enabled\":true,\"warn_jobs_at_exit\":false}");
    auto back = deserialize_settings(text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back.value(), sample_settings());

    // The eight members without which settings can't be read. The six that follow them in the
    // written order may be missing, and each then takes the default checked below.
    const std::string required =
        "\"announce_name\":\"a\",\"download_path\":\"d\",\"proxy_media_path\":\"p\",\"thumbnail_cache_path\":\"t\","
        "\"api_port\":65535,\"proxy_encoder\":\"e\",\"output_width\":1,\"output_height\":2";
    auto defaults = deserialize_settings("{\"theme\":{\"dark\":[true]}," + required + "}");
    ASSERT_TRUE(defaults.ok()) << defaults.error().message;
    const Settings& d = defaults.value();
    EXPECT_EQ(d.qzm_video_codec, "raw");
    EXPECT_EQ(d.qzm_bitrate_kbps, 8000u);
    EXPECT_EQ(d.qzm_gop_size, 30u);
    EXPECT_EQ(d.qzm_fec_n, 4);
    EXPECT_FALSE(d.ndi_enabled);
    EXPECT_TRUE(d.warn_jobs_at_exit);
    // An unknown member is tolerated on reading but not kept, so reading and writing settings
    // again drops it.
    EXPECT_EQ(serialize_settings(d).find("theme"), std::string::npos);

    struct Case {
        std::string text;
        std::string error;
    };
    // Cuts off the last required member together with its leading comma, which leaves a valid
    // object that lacks just that one.
    const std::string no_height = required.substr(0, required.find(",\"output_height\""));
    // When several fields are missing, the first in field order is named, so {} complains about
    // announce_name. A port of 70000 exceeds the 16-bit limit of 65535. An array is refused
    // outright: settings have no positional form, unlike items, scenes and endpoints.
    const Case cases[] = {
        {"{" + no_height + "}", "missing field `output_height` at line 1 column 145"},
        {"{}", "missing field `announce_name` at line 1 column 2"},
        {"{" + required + ",\"qzm_fec_n\":null}", "invalid type: null, expected u8 at line 1 column 179"},
        {"{" + required + ",\"qzm_fec_n\":256}", "invalid value: integer `256`, expected u8 at line 1 column 178"},
        {"{" + required + ",\"ndi_enabled\":null}", "invalid type: null, expected a boolean at line 1 column 181"},
        {"{\"api_port\":70000}", "invalid value: integer `70000`, expected u16 at line 1 column 17"},
        {"{\"output_width\":1e3}", "invalid type: floating point `1000.0`, expected u32 at line 1 column 19"},
        {"{\"announce_name\":\"a\",\"announce_name\":\"b\"}", "duplicate field `announce_name` at line 1 column 36"},
        {"\"x\"", "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
        {"7", "invalid type: integer `7`, expected struct Settings at line 1 column 1"},
        {"[]", "invalid type: sequence, expected struct Settings at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(deserialize_settings(c.text)), c.error) << c.text;
}

TEST(StateJson, PrettyLayoutAndReadingRules) {
    State st;
    Scene scene{"s1", "Scene 1", {"m1"}, 8, 4};
    st.scenes.push_back(scene);
    MediaItem m = new_media_item("clip", MediaKind::LocalVideo, "/c.mp4");
    m.id = "m1";
    m.tags = {"t"};
    // Peaks are set on purpose, so the expected null below shows that the state writer leaves them
    // out. serialize_media_item, in contrast, does write them.
    m.waveform_peaks = std::vector<float>{0.5f};
    st.media.push_back(m);
    st.active_scene_id = "s1";
    st.endpoints.push_back(Endpoint{"e", "n", "u", "b", EndpointFilter::Both});
    const std::string text = serialize_state_pretty(st);
    // Each level adds two spaces, and the text ends at the closing brace without a line break. The
    // order of the top-level members is fixed here as well.
    EXPECT_EQ(text,
              "{\n"
              "  \"media\": [\n"
              "    {\n"
              "      \"id\": \"m1\",\n"
              "      \"name\": \"clip\",\n"
              "      \"kind\": \"local_video\",\n"
              "      \"source\": \"/c.mp4\",\n"
              "      \"local_path\": null,\n"
              "      \"proxy_path\": null,\n"
              "      \"thumbnail_path\": null,\n"
              "      \"thumbnail_version\": 0,\n"
              "      \"duration_secs\": null,\n"
              "      \"width\": null,\n"
              "      \"height\": null,\n"
              "      \"fps_num\": null,\n"
              "      \"fps_den\": null,\n"
              "      \"in_marker_secs\": null,\n"
              "      \"out_marker_secs\": null,\n"
              "      \"tags\": [\n"
              "        \"t\"\n"
              "      ],\n"
              "      \"download_progress\": null,\n"
              "      \"proxying\": false,\n"
              "      \"waveform_peaks\": null,\n"
              "      \"available\": true,\n"
              "      \"volume_scale\": 1.0,\n"
              "      \"loop_mode\": false,\n"
              "      \"stale\": false\n"
              "    }\n"
              "  ],\n"
              "  \"scenes\": [\n"
              "    {\n"
              "      \"id\": \"s1\",\n"
              "      \"name\": \"Scene 1\",\n"
              "      \"media_ids\": [\n"
              "        \"m1\"\n"
              "      ],\n"
              "      \"grid_cols\": 8,\n"
              "      \"grid_rows\": 4\n"
              "    }\n"
              "  ],\n"
              "  \"active_scene_id\": \"s1\",\n"
              "  \"settings\": null,\n"
              "  \"ndi_missing_warned\": false,\n"
              "  \"endpoints\": [\n"
              "    {\n"
              "      \"id\": \"e\",\n"
              "      \"name\": \"n\",\n"
              "      \"url\": \"u\",\n"
              "      \"body\": \"b\",\n"
              "      \"filter\": \"both\"\n"
              "    }\n"
              "  ]\n"
              "}");
    st.settings = sample_settings();
    auto back = deserialize_state(serialize_state_pretty(st));
    ASSERT_TRUE(back.ok()) << back.error().message;
    // Removed from the original before comparing, because the text that was read back held no
    // peaks.
    st.media[0].waveform_peaks.reset();
    EXPECT_EQ(back.value(), st);

    auto empty = deserialize_state(" {} \n");
    ASSERT_TRUE(empty.ok());
    // None of the top-level members is required, so an empty object reads as a fresh state.
    EXPECT_EQ(empty.value(), State{});
    // Unknown members are skipped, which lets a text with additional members still load. For
    // settings null is a valid value meaning none, whereas the lists and the flag refuse it in the
    // cases below.
    auto extra = deserialize_state("{\"future\":[1,{\"a\":null}],\"ndi_missing_warned\":true,\"settings\":null}");
    ASSERT_TRUE(extra.ok()) << extra.error().message;
    EXPECT_TRUE(extra.value().ndi_missing_warned);

    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"{\"media\":[],\"media\":[]}", "duplicate field `media` at line 1 column 19"},
        {"{\"media\":null}", "invalid type: null, expected a sequence at line 1 column 13"},
        {"{\"endpoints\":null}", "invalid type: null, expected a sequence at line 1 column 17"},
        {"{\"active_scene_id\":5}", "invalid type: integer `5`, expected a string at line 1 column 20"},
        {"{\"settings\":\"x\"}", "invalid type: string \"x\", expected struct Settings at line 1 column 15"},
        {"{\"ndi_missing_warned\":null}", "invalid type: null, expected a boolean at line 1 column 26"},
        {"{\"media\":[{\"id\":\"a\"}]}", "missing field `name` at line 1 column 20"},
        {"{}\n{}", "trailing characters at line 2 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"[]", "invalid type: sequence, expected struct State at line 1 column 0"},
        {"{\n  \"media\": [\n    {\n      \"id\": 1\n", "invalid type: integer `1`, expected a string at line 4 column 13"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(deserialize_state(c.text)), c.error) << c.text;
}

TEST(Records, NewIdsAreRandomVersion4Uuids) {
    // The third group starts with the version digit 4. The fourth starts with 8, 9, a or b, since
    // its top two bits must be 10 and the other two are random.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // The set drops repeats, so a single repeated id among the 200 would leave fewer entries.
    EXPECT_EQ(seen.size(), 200u);

    MediaItem m = new_media_item("n", MediaKind::YouTube, "https://youtu.be/x");
    // Records made by the helper functions must carry ids of the same form, so a caller needn't
    // assign one.
    EXPECT_TRUE(std::regex_match(m.id, form));
    EXPECT_TRUE(m.tags.empty());
    EXPECT_TRUE(m.available);
    EXPECT_EQ(m.volume_scale, 1.0);
    Scene s = new_scene("S");
    EXPECT_TRUE(std::regex_match(s.id, form));
    EXPECT_EQ(s.grid_cols, 8);
    EXPECT_EQ(s.grid_rows, 4);
    EXPECT_TRUE(s.media_ids.empty());
}

TEST(Records, LookupsAndNames) {
    State st;
    st.scenes = {Scene{"a", "A", {}, 8, 4}, Scene{"b", "B", {}, 8, 4}};
    // Without an active id there is no fallback to the first scene; the caller gets a null pointer
    // and has to check for it.
    EXPECT_EQ(find_active_scene(st), nullptr);
    st.active_scene_id = "b";
    ASSERT_NE(find_active_scene(st), nullptr);
    EXPECT_EQ(find_active_scene(st)->name, "B");
    // An id that matches no scene gives null as well, so a stale reference can't select a
    // different scene by accident.
    st.active_scene_id = "deleted";
    // The cast selects the const overload, which has to agree with the one for a changeable state.
    EXPECT_EQ(find_active_scene(static_cast<const State&>(st)), nullptr);

    st.media.push_back(new_media_item("x", MediaKind::LocalVideo, "/x"));
    // The pointer leads to the element inside the state's own vector, not to a copy. Changes made
    // through it reach the state, and it becomes invalid once the vector grows and moves its
    // elements.
    EXPECT_EQ(find_media(st, st.media[0].id), &st.media[0]);
    EXPECT_EQ(find_media(static_cast<const State&>(st), "none"), nullptr);

    // These are the same spellings that appear in the JSON text, so renaming one would make stored
    // files unreadable. They are C strings, hence the comparison by content and not by pointer.
    EXPECT_STREQ(media_kind_name(MediaKind::YouTube), "you_tube");
    EXPECT_STREQ(media_kind_name(MediaKind::RemoteVideo), "remote_video");
    EXPECT_STREQ(endpoint_filter_name(EndpointFilter::VideoOnly), "video_only");
}

}  // namespace
}  // namespace ruze::model
