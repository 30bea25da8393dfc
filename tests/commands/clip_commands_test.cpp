// Clip edits, tags, loop mode and removal through the dispatcher.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "command_fixture.h"

using namespace ruze;
using test::error_text;
using test::Answer;

namespace {

class ClipCommands : public test::CommandFixture {
protected:
    void SetUp() override {
        model::State& s = mem();
        s.media = {model::new_media_item("video", model::MediaKind::LocalVideo, "/m/v.mp4"),
                   model::new_media_item("audio", model::MediaKind::LocalAudio, "/m/a.wav")};
        // A second clip with the first one's id: only the first is ever edited.
        model::MediaItem twin = model::new_media_item("twin", model::MediaKind::LocalVideo, "/m/t.mp4");
        twin.id = s.media[0].id;
        s.media.push_back(twin);
        s.media[0].out_marker_secs = 7.0;
        s.media[0].duration_secs = 10.0;
        s.media[0].thumbnail_path = "/thumbs/v.jpg";
        s.media[0].thumbnail_version = 3;
        model::Scene scene = model::new_scene("A");
        scene.media_ids = {s.media[0].id, s.media[1].id};
        s.scenes = {scene};
    }
    std::string vid() { return mem().media[0].id; }
    std::string aid() { return mem().media[1].id; }
    std::string with_id(const std::string& id, const std::string& rest) {
        return "{\"id\":" + model::json::quoted(id) + rest + "}";
    }
};

struct Edit {
    const char* name;
    const char* rest;  // arguments after the id
    std::function<void(const model::MediaItem&)> check;
};

const Edit edits[] = {
    {"rename_media", R"(,"name":"  spaced  ")", [](const model::MediaItem& m) { EXPECT_EQ(m.name, "  spaced  "); }},
    {"rename_media", R"(,"name":"")", [](const model::MediaItem& m) { EXPECT_EQ(m.name, ""); }},
    {"set_in_marker", R"(,"secs":-3)", [](const model::MediaItem& m) { EXPECT_EQ(m.in_marker_secs, -3.0); }},
    {"set_in_marker", R"(,"secs":12.5)",  // beyond the duration and the out marker, which stays
     [](const model::MediaItem& m) {
         EXPECT_EQ(m.in_marker_secs, 12.5);
         EXPECT_EQ(m.out_marker_secs, 7.0);
     }},
    {"set_out_marker", R"(,"secs":5)", [](const model::MediaItem& m) { EXPECT_EQ(m.out_marker_secs, 5.0); }},
    {"clear_markers", "",
     [](const model::MediaItem& m) {
         EXPECT_FALSE(m.in_marker_secs);
         EXPECT_FALSE(m.out_marker_secs);
     }},
    {"reset_thumbnail", "",
     [](const model::MediaItem& m) {
         EXPECT_FALSE(m.thumbnail_path);
         EXPECT_EQ(m.thumbnail_version, 3u);
     }},
    {"update_tags", R"(,"tags":["b","a","b",""])",
     [](const model::MediaItem& m) { EXPECT_EQ(m.tags, (std::vector<std::string>{"b", "a", "b", ""})); }},
    {"update_tags", R"(,"tags":[])", [](const model::MediaItem& m) { EXPECT_TRUE(m.tags.empty()); }},
};

TEST_F(ClipCommands, EditsStoreTheValueAsGivenInTheFirstMatchingClipAndSave) {
    const model::MediaItem twin = mem().media[2];
    for (const Edit& e : edits) {
        SCOPED_TRACE(std::string(e.name) + e.rest);
        ok(e.name, with_id(vid(), e.rest));
        e.check(mem().media[0]);
        e.check(stored().media[0]);
        EXPECT_EQ(mem().media[2], twin);
    }
    EXPECT_TRUE(host.events().empty());  // per-clip edits send no event
}

// A clip's thumbnail is served by the file route, so only an existing picture file may be named:
// never a private file, a folder or a device.
TEST_F(ClipCommands, SetThumbnailTakesOnlyAnExistingPictureFile) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(data.path()) / "pictures";
    fs::create_directories(dir / "folder.jpg");
    auto put = [&](const char* name, std::string bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    };
    const std::string jpeg = put("a.jpg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10));
    const std::string png = put("b.png", std::string("\x89PNG\r\n\x1A\n\0\0", 10));
    const std::string secret = put("secret.jpg", "-----BEGIN PRIVATE KEY-----\n");
    fs::create_symlink(jpeg, dir / "link.jpg");
    ::mkfifo((dir / "pipe.jpg").c_str(), 0600);
    struct Case {
        std::string path;
        bool taken;
    } cases[] = {
        {jpeg, true},
        {png, true},
        {(dir / "link.jpg").string(), true},  // a link to a picture
        {secret, false},                      // not a picture, whatever its name
        {(dir / "missing.png").string(), false},
        {"", false},
        {(dir / "folder.jpg").string(), false},
        {(dir / "pipe.jpg").string(), false},
        {"/dev/zero", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        mem().media[0].thumbnail_path = "/thumbs/v.jpg";
        Answer a = call("set_thumbnail", with_id(vid(), ",\"path\":" + model::json::quoted(c.path)));
        EXPECT_EQ(a.ok, c.taken) << a.json;
        if (!c.taken) {
            EXPECT_EQ(error_text(a), "not an image file: " + c.path);
        }
        EXPECT_EQ(mem().media[0].thumbnail_path, c.taken ? c.path : "/thumbs/v.jpg");
        EXPECT_EQ(mem().media[0].thumbnail_version, 3u);
    }
    EXPECT_EQ(error_text(call("set_thumbnail", with_id("nope", ",\"path\":" + model::json::quoted(jpeg)))),
              "media not found");
}

TEST_F(ClipCommands, UnknownIdsAreNotFoundAndNothingIsSaved) {
    const model::State before = mem();
    for (const Edit& e : edits) {
        for (const std::string& wrong : {vid() + " ", " " + vid(), std::string("nope")}) {
            SCOPED_TRACE(std::string(e.name) + " [" + wrong + "]");
            EXPECT_EQ(error_text(call(e.name, with_id(wrong, e.rest))), "media not found");
        }
    }
    EXPECT_EQ(error_text(call("set_loop_mode", with_id("nope", R"(,"enabled":true)"))), "media not found");
    EXPECT_EQ(mem(), before);
    EXPECT_FALSE(state_file_exists());
    EXPECT_TRUE(app.ndi.loop_flags->value.empty());
}

TEST_F(ClipCommands, FailedSaveAnswersItsMessageAndKeepsTheEditInMemory) {
    const std::string message = break_saves();
    for (const Edit& e : edits) {
        SCOPED_TRACE(std::string(e.name) + e.rest);
        EXPECT_EQ(error_text(call(e.name, with_id(vid(), e.rest))), message);
        e.check(mem().media[0]);
    }
    // The next successful save writes the last edit out.
    mend_saves();
    ok("rename_media", with_id(aid(), R"(,"name":"later")"));
    EXPECT_TRUE(stored().media[0].tags.empty());
}

TEST_F(ClipCommands, BadArgumentsNameKeyCommandAndReasonAndChangeNothing) {
    const model::State before = mem();
    struct Case {
        const char* name;
        std::string args;
        std::string text;
    };
    const Case cases[] = {
        {"set_in_marker", with_id(vid(), R"(,"secs":null)"),
         "invalid args `secs` for command `set_in_marker`: invalid type: null, expected f64"},
        {"set_out_marker", with_id(vid(), R"(,"secs":"3")"),
         "invalid args `secs` for command `set_out_marker`: invalid type: string \"3\", expected f64"},
        {"rename_media", R"({"id":5,"name":"x"})",
         "invalid args `id` for command `rename_media`: invalid type: integer `5`, expected a string"},
        {"set_thumbnail", with_id(vid(), R"(,"path":null)"),
         "invalid args `path` for command `set_thumbnail`: invalid type: null, expected a string"},
        {"update_tags", with_id(vid(), R"(,"tags":["a",1])"),
         "invalid args `tags` for command `update_tags`: invalid type: integer `1`, expected a string"},
        {"set_loop_mode", with_id(vid(), R"(,"enabled":1)"),
         "invalid args `enabled` for command `set_loop_mode`: invalid type: integer `1`, expected a boolean"},
        {"clear_markers", "{}", "invalid args `id` for command `clear_markers`: command clear_markers missing required key id"},
        {"remove_media", "{}", "invalid args `id` for command `remove_media`: command remove_media missing required key id"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_text(call(c.name, c.args)), c.text);
    EXPECT_EQ(mem(), before);
    EXPECT_FALSE(state_file_exists());
}

TEST_F(ClipCommands, AllTagsAreDistinctInByteOrder) {
    EXPECT_EQ(call("get_all_tags").json, "[]");
    mem().media[0].tags = {"live", "Intro"};
    mem().media[1].tags = {"intro", "live", ""};
    EXPECT_EQ(call("get_all_tags").json, R"(["","Intro","intro","live"])");
    EXPECT_FALSE(state_file_exists());
}

TEST_F(ClipCommands, LoopModeReachesTheSenderThatPlaysTheClipAndTheNdiTable) {
    auto flag = [](const auto& table, const std::string& id) -> std::optional<bool> {
        auto it = table->value.find(id);
        return it == table->value.end() ? std::nullopt : std::optional<bool>(it->second);
    };
    ok("set_loop_mode", with_id(vid(), R"(,"enabled":false)"));  // a false entry is written too
    EXPECT_EQ(flag(app.qzm_program.loop_flags, vid()), false);
    EXPECT_EQ(flag(app.ndi.loop_flags, vid()), false);
    EXPECT_FALSE(flag(app.qzm_audio.loop_flags, vid()));

    ok("set_loop_mode", with_id(aid(), R"(,"enabled":true)"));
    EXPECT_EQ(flag(app.qzm_audio.loop_flags, aid()), true);
    EXPECT_EQ(flag(app.ndi.loop_flags, aid()), true);
    EXPECT_FALSE(flag(app.qzm_program.loop_flags, aid()));
    EXPECT_TRUE(stored().media[1].loop_mode);

    // A failed save still reaches the live tables.
    const std::string message = break_saves();
    EXPECT_EQ(error_text(call("set_loop_mode", with_id(vid(), R"(,"enabled":true)"))), message);
    EXPECT_TRUE(mem().media[0].loop_mode);
    EXPECT_FALSE(mem().media[2].loop_mode);
    EXPECT_EQ(flag(app.qzm_program.loop_flags, vid()), true);
    EXPECT_EQ(flag(app.ndi.loop_flags, vid()), true);
}

TEST_F(ClipCommands, RemoveMediaDropsEveryCopyAndEntryAndOnlyThePeaksFile) {
    namespace fs = std::filesystem;
    const std::string proxy = app.live_settings->value.proxy_media_path;
    const std::string thumbs = app.live_settings->value.thumbnail_cache_path;
    fs::create_directories(proxy);
    fs::create_directories(thumbs);
    const std::string id = vid(), audio = aid();
    for (const std::string& f : {proxy + "/" + id + ".peaks.bin", proxy + "/v_" + id + "_proxy.mp4",
                                 thumbs + "/" + id + ".jpg"})
        std::ofstream(f) << "x";
    model::Scene other = model::new_scene("B");
    other.media_ids = {id, audio, id};
    mem().scenes.push_back(other);

    ok("remove_media", with_id(id, ""));
    EXPECT_FALSE(fs::exists(proxy + "/" + id + ".peaks.bin"));
    EXPECT_TRUE(fs::exists(proxy + "/v_" + id + "_proxy.mp4"));
    EXPECT_TRUE(fs::exists(thumbs + "/" + id + ".jpg"));
    ASSERT_EQ(mem().media.size(), 1u);  // both clips with the id went
    EXPECT_EQ(mem().scenes[0].media_ids, std::vector<std::string>{audio});
    EXPECT_EQ(mem().scenes[1].media_ids, std::vector<std::string>{audio});
    EXPECT_EQ(stored(), mem());

    // Unknown id: no error, the unchanged library is saved all the same.
    mend_saves();
    ok("remove_media", with_id("nope", ""));
    EXPECT_EQ(stored(), mem());

    // Ids that are no plain file name delete nothing, yet the clip goes.
    const std::string outside = fs::path(proxy).parent_path().string() + "/x.peaks.bin";
    std::ofstream(outside) << "x";
    std::ofstream(proxy + "/a\\b.peaks.bin") << "x";
    for (const std::string& odd : {std::string("../x"), std::string("a\\b")}) {
        mem().media.push_back(model::new_media_item("odd", model::MediaKind::LocalVideo, "/m/o.mp4"));
        mem().media.back().id = odd;
        ok("remove_media", with_id(odd, ""));
        EXPECT_EQ(mem().media.size(), 1u);
    }
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(proxy + "/a\\b.peaks.bin"));

    const std::string message = break_saves();
    EXPECT_EQ(error_text(call("remove_media", with_id(audio, ""))), message);
    EXPECT_TRUE(mem().media.empty());
}

}  // namespace
