#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/library_commands.h"
#include "model/serialize.h"
#include "model/state_store.h"
#include "../shell/test_support.h"

using namespace ruze;
using core::CommandResult;

namespace {

// An application state with just the library and the live settings, as the commands use them.
class SceneCommands : public ::testing::Test {
protected:
    test::DataFolder data;
    core::AppState app;

    void SetUp() override {
        app.library = std::make_shared<core::Library>();
        app.live_settings = std::make_shared<core::SettingsSlot>();
        model::State& s = app.library->state;
        s.media = {model::new_media_item("one", model::MediaKind::LocalVideo, "/m/1.mp4"),
                   model::new_media_item("two", model::MediaKind::LocalAudio, "/m/2.wav"),
                   model::new_media_item("three", model::MediaKind::LocalVideo, "/m/3.mp4")};
        s.media[0].tags = {"live", "b-roll"};
        s.media[1].tags = {"Live", "live"};
        model::Scene a = model::new_scene("A");
        a.media_ids = {id(0), id(1), id(2)};
        model::Scene b = model::new_scene("B");
        b.media_ids = {id(2)};
        s.scenes = {a, b};
        s.active_scene_id = a.id;
    }
    std::string id(int i) const { return app.library->state.media[i].id; }
    model::Scene& scene(int i) {
        return app.library->state.scenes[i];
    }
    model::State stored() {
        std::ifstream in(data.state_file());
        std::stringstream buf;
        buf << in.rdbuf();
        platform::Result<model::State> r = model::deserialize_state(buf.str());
        EXPECT_TRUE(r.ok()) << buf.str();
        return r.ok() ? r.value() : model::State{};
    }
};

void expect_ok(const CommandResult& r) { EXPECT_TRUE(r.ok) << r.text; }

TEST_F(SceneCommands, SetActiveSceneAndRenameFindScenesByExactId) {
    const std::string b = scene(1).id;
    expect_ok(commands::set_active_scene(app, b));
    EXPECT_EQ(app.library->state.active_scene_id, b);
    EXPECT_EQ(stored().active_scene_id, b);

    for (const std::string& wrong : {b + " ", " " + b, std::string("X") + b.substr(1), std::string()}) {
        CommandResult r = commands::set_active_scene(app, wrong);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, "scene not found");
        EXPECT_EQ(commands::rename_scene(app, wrong, "x").text, "scene not found");
    }
    EXPECT_EQ(app.library->state.active_scene_id, b);

    expect_ok(commands::rename_scene(app, b, "  spaced  "));
    EXPECT_EQ(scene(1).name, "  spaced  ");
    expect_ok(commands::rename_scene(app, b, ""));
    EXPECT_EQ(stored().scenes[1].name, "");
}

// Only a new order of the scene's own clips is taken. Anything else (a page one reload behind, a
// clip just added) is refused whole, so no clip silently leaves the scene.
TEST_F(SceneCommands, ReorderMediaTakesOnlyAReorderingOfTheScenesOwnClips) {
    const std::string other = "not-in-scene";
    const std::string x = id(0), y = id(1), z = id(2);
    const std::string refused = "mediaIds is not a reordering of the scene's clips";
    struct Case {
        std::vector<std::string> scene;
        std::vector<std::string> given;
        bool taken;
    };
    const Case cases[] = {
        {{x, y, z}, {z, y, x}, true},      // reversed
        {{x, y, z}, {x, y, z}, true},      // unchanged
        {{x, x, y}, {y, x, x}, true},      // a clip listed twice moves with both places
        {{x, y, z}, {x, z}, false},        // a clip left out (the page had not seen it yet)
        {{x, y, z}, {x, other, y, z}, false},  // an id of no clip of the scene
        {{x, y, z}, {x, x, y, z}, false},  // a clip given twice that the scene lists once
        {{x, y, z}, {}, false},            // an empty list
        {{}, {z}, false},                  // an id of another scene into a scene that lists nothing
        {{}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.given));
        scene(0).media_ids = c.scene;
        expect_ok(commands::set_scene_grid(app, scene(0).id, 8, 4));  // saves the scene's list
        CommandResult r = commands::reorder_media_in_scene(app, scene(0).id, c.given);
        EXPECT_EQ(r.ok, c.taken);
        if (!c.taken) {
            EXPECT_EQ(r.text, refused);
        }
        EXPECT_EQ(scene(0).media_ids, c.taken ? c.given : c.scene);
        EXPECT_EQ(stored().scenes[0].media_ids, c.taken ? c.given : c.scene);
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(app.library->state.media[i].stale);
    }
    EXPECT_EQ(commands::reorder_media_in_scene(app, "nope", {x}).text, "scene not found");
}

// Removing a scene takes its clips out of their last scene when no other scene lists them.
TEST_F(SceneCommands, RemovingASceneMarksTheClipsOnlyItHeldStale) {
    const std::string a = scene(0).id;  // holds all three; B holds the third
    app.library->state.media[0].proxying = true;
    expect_ok(commands::remove_scene(app, a));
    const model::State saved = stored();
    for (const model::State* st : {static_cast<const model::State*>(&app.library->state), &saved}) {
        EXPECT_TRUE(st->media[0].stale);
        EXPECT_FALSE(st->media[0].proxying);
        EXPECT_TRUE(st->media[1].stale);
        EXPECT_FALSE(st->media[2].stale);  // B still lists it
        EXPECT_EQ(st->media.size(), 3u);   // the clips stay in the library
    }
}

TEST_F(SceneCommands, AddRemoveAndReorderScenes) {
    CommandResult added = commands::add_scene(app, "C");
    ASSERT_TRUE(added.ok);
    const model::Scene& c = app.library->state.scenes.back();
    EXPECT_EQ(added.text, model::serialize_scene(c));
    EXPECT_EQ(c.name, "C");
    EXPECT_EQ(c.grid_cols, 8);
    EXPECT_EQ(c.grid_rows, 4);
    EXPECT_EQ(c.id.size(), 36u);
    const std::string a = scene(0).id, b = scene(1).id, cid = c.id;

    expect_ok(commands::reorder_scenes(app, {cid, "ghost", cid, a}));
    std::vector<std::string> order;
    for (const auto& s : app.library->state.scenes) order.push_back(s.id);
    EXPECT_EQ(order, (std::vector<std::string>{cid, a, b}));

    // Removing the active scene makes the new first scene active; clips stay in the library.
    expect_ok(commands::set_active_scene(app, a));
    expect_ok(commands::remove_scene(app, a));
    EXPECT_EQ(app.library->state.active_scene_id, cid);
    EXPECT_EQ(app.library->state.media.size(), 3u);
    expect_ok(commands::remove_scene(app, "ghost"));  // no match: no error
    EXPECT_EQ(app.library->state.scenes.size(), 2u);
    expect_ok(commands::remove_scene(app, b));
    EXPECT_EQ(commands::remove_scene(app, cid).text, "cannot remove the last scene");
    EXPECT_EQ(stored().scenes.size(), 1u);
}

TEST_F(SceneCommands, SetSceneGridStoresValuesUnclamped) {
    expect_ok(commands::set_scene_grid(app, scene(1).id, 0, 255));
    EXPECT_EQ(stored().scenes[1].grid_cols, 0);
    EXPECT_EQ(stored().scenes[1].grid_rows, 255);
    EXPECT_EQ(commands::set_scene_grid(app, "nope", 1, 1).text, "scene not found");
}

TEST_F(SceneCommands, AllTagsAreDistinctAndInByteOrder) {
    CommandResult r = commands::get_all_tags(app);
    EXPECT_EQ(r.text, R"(["Live","b-roll","live"])");
}

TEST_F(SceneCommands, FullStateIsTheLibraryWithTheLivePort) {
    app.library->state.media[0].waveform_peaks = std::vector<float>{0.5f, 1.0f};
    app.library->state.settings = model::Settings{};
    app.library->state.settings->api_port = 9999;  // stored, not yet in effect
    app.live_settings->value.api_port = 7878;
    CommandResult r = commands::get_full_state(app);
    ASSERT_TRUE(r.ok);
    const model::State& s = app.library->state;
    std::string expected = "{\"media\":[" + model::serialize_media_item(s.media[0]) + ","
                           + model::serialize_media_item(s.media[1]) +
                           "," + model::serialize_media_item(s.media[2]) + "],\"scenes\":["
                           + model::serialize_scene(s.scenes[0]) +
                           "," + model::serialize_scene(s.scenes[1]) + "],\"active_scene_id\":\"" + *s.active_scene_id +
                           "\",\"api_port\":7878}";
    EXPECT_EQ(r.text, expected);
    EXPECT_NE(r.text.find("[0.5,1.0]"), std::string::npos);

    app.library->state.active_scene_id.reset();
    EXPECT_NE(commands::get_full_state(app).text.find("\"active_scene_id\":null,"), std::string::npos);
}

// The page's reload without the peaks: the same answer with each clip's peaks replaced by their
// revision, then one clip's record and chosen clips' peaks on their own.
TEST_F(SceneCommands, FullStateByRevisionsAndOneClipOrItsPeaksOnTheirOwn) {
    app.library->state.media[0].waveform_peaks = std::vector<float>{0.5f, 1.0f};
    app.library->state.media[2].waveform_peaks = std::vector<float>{};
    const std::string values = commands::get_full_state(app).text;
    const std::string rev = commands::peaks_revision({0.5f, 1.0f});
    std::string expected = values;
    expected.replace(expected.find("[0.5,1.0]"), 9, "\"" + rev + "\"");
    expected.replace(expected.find("\"waveform_peaks\":[]"), 19, "\"waveform_peaks\":\"" + commands::peaks_revision({}) + "\"");
    expected.insert(expected.size() - 1, ",\"revision\":1");
    EXPECT_EQ(commands::get_full_state(app, commands::PeaksForm::Revision).text, expected);

    // A changed value, a changed length and a zero's sign each change the revision.
    const std::vector<std::vector<float>> others = {{0.5f, 1.5f}, {0.5f}, {0.5f, 1.0f, 0.0f}, {1.0f, 0.5f}, {}};
    for (const auto& o : others) EXPECT_NE(commands::peaks_revision(o), rev);
    EXPECT_NE(commands::peaks_revision({0.0f}), commands::peaks_revision({-0.0f}));
    EXPECT_EQ(rev.size(), 16u);

    const model::State& s = app.library->state;
    EXPECT_EQ(commands::get_media_item(app, id(0)).text, model::serialize_media_item(s.media[0]));
    EXPECT_EQ(commands::get_media_item(app, "nope").text, "null");
    EXPECT_EQ(commands::get_media_item(app, scene(0).id).text, "null");
    EXPECT_EQ(commands::get_media_peaks(app, {id(1), id(0), "nope", id(2)}).text, "[null,[0.5,1.0],null,[]]");
    EXPECT_EQ(commands::get_media_peaks(app, {}).text, "[]");
}

// The page's full reload names the last answer it applied and the clips it changed since: each
// other clip whose record is the same is listed by its id alone.
TEST_F(SceneCommands, FullStateSinceARevisionListsUnchangedClipsByTheirIds) {
    // Each clip of the answer as its compact text: a record, or an id in quotes.
    auto media_of = [](const std::string& text) {
        std::vector<std::string> out;
        const nlohmann::json answer = nlohmann::json::parse(text);
        for (const auto& m : answer.at("media")) out.push_back(m.dump());
        return out;
    };
    auto revision_of = [](const std::string& text) {
        return nlohmann::json::parse(text).at("revision").get<std::uint64_t>();
    };
    auto since = [&](std::uint64_t rev, std::vector<std::string> changed = {}) {
        return commands::get_full_state(app, commands::PeaksForm::Revision, commands::HeldRecords{rev, std::move(changed)})
            .text;
    };
    const model::State& s = app.library->state;
    auto ids = [&](std::size_t i) { return "\"" + s.media[i].id + "\""; };

    std::string first = commands::get_full_state(app, commands::PeaksForm::Revision).text;
    const auto records = media_of(first);
    ASSERT_EQ(records.size(), 3u);
    std::uint64_t rev = revision_of(first);

    const std::string same = since(rev);
    EXPECT_EQ(media_of(same), (std::vector<std::string>{ids(0), ids(1), ids(2)}));
    // The scenes, the active scene and the port as before.
    auto tail = [](const std::string& t) {
        const std::size_t from = t.find("],\"scenes\"");
        return t.substr(from, t.rfind("\"revision\"") - from);
    };
    EXPECT_EQ(tail(same), tail(first));
    EXPECT_EQ(revision_of(same), rev + 1);
    rev = revision_of(same);

    // A renamed clip and new peaks are sent whole, as is a clip the page changed itself; a new
    // clip is whole and a removed one absent.
    app.library->state.media[0].name = "renamed";
    app.library->state.media[2].waveform_peaks = std::vector<float>{0.25f};
    std::string next = since(rev, {s.media[1].id, "unknown"});
    const std::string all = commands::get_full_state(app, commands::PeaksForm::Revision).text;
    EXPECT_EQ(media_of(next), media_of(all));
    rev = revision_of(all);
    model::MediaItem added = s.media[1];
    added.id = "added";
    app.library->state.media.erase(app.library->state.media.begin() + 1);
    app.library->state.media.push_back(added);
    next = since(rev);
    EXPECT_EQ(media_of(next).size(), 3u);
    EXPECT_EQ(media_of(next)[0], ids(0));
    EXPECT_EQ(media_of(next)[1], ids(1));
    EXPECT_EQ(media_of(next)[2].front(), '{');
    EXPECT_NE(media_of(next)[2].find("\"id\":\"added\""), std::string::npos);

    // A revision that is not the last answer's (another caller's came after, or none is known)
    // gets every record whole.
    for (std::uint64_t stale : {revision_of(next) - 1, std::uint64_t{0}, revision_of(next) + 5})
        for (const std::string& r : media_of(since(stale))) EXPECT_EQ(r.front(), '{') << stale;
}

TEST_F(SceneCommands, FailedSaveAnswersItsMessageAndKeepsTheEdit) {
    // The data folder's parent is a regular file: the state file's folder cannot be created.
    const std::string blocker = data.path() + "/blocker";
    std::ofstream(blocker) << "x";
    ::setenv("LOCALAPPDATA", blocker.c_str(), 1);
    CommandResult r = commands::rename_scene(app, scene(0).id, "kept");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "creating " + blocker + "/dorv-ruze");
    EXPECT_EQ(scene(0).name, "kept");
    EXPECT_NE(commands::get_full_state(app).text.find("\"name\":\"kept\""), std::string::npos);
    ::setenv("LOCALAPPDATA", data.path().c_str(), 1);
}

TEST_F(SceneCommands, ConcurrentEditsAreAllSaved) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([this, i] { expect_ok(commands::add_scene(app, "S" + std::to_string(i))); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(stored().scenes.size(), 10u);
}

}  // namespace
