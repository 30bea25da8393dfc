// Scene list commands through the dispatcher: answers, argument range, save and its failure.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command_fixture.h"

using namespace ruze;
using test::Answer;
using test::error_text;

namespace {

// Runs the scene commands against a list that SetUp resets to the single scene "A", then compares
// the answer, the list in memory (`mem()`) and the saved record (`stored()`). The first test
// carries one list through add, reorder, grid and remove, so its steps depend on their order and
// on the ids taken from memory. The second breaks saves first and shows that each edit stays in
// memory although its command answers the save's error.
class SceneList : public test::CommandFixture {
protected:
    void SetUp() override {
        mem().scenes = {model::new_scene("A")};
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& s : mem().scenes) out.push_back(s.name);
        return out;
    }
};

TEST_F(SceneList, AddRemoveReorderAndGrid) {
    // Removing the only scene is refused whatever the id, and nothing is saved.
    EXPECT_EQ(error_text(call("remove_scene", R"({"id":"anything"})")), "cannot remove the last scene");
    EXPECT_FALSE(state_file_exists());

    Answer added = call("add_scene", R"({"name":""})");
    ASSERT_TRUE(added.ok) << added.json;
    auto j = nlohmann::json::parse(added.json);
    // The id is made by the command, so it is taken from the answer itself; comparing the whole
    // text also fixes the key order and the 8 by 4 default grid.
    EXPECT_EQ(added.json, R"({"id":")" + j["id"].get<std::string>() + R"(","name":"","media_ids":[],"grid_cols":8,"grid_rows":4})");
    ASSERT_TRUE(call("add_scene", R"({"name":"C"})").ok);
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "", "C"}));
    EXPECT_EQ(stored().scenes, mem().scenes);

    const std::string a = mem().scenes[0].id, b = mem().scenes[1].id, c = mem().scenes[2].id;
    // The request holds an unknown id, then C, A and A again, and leaves out b. The result C, A,
    // "" shows that the unknown id is skipped, the repeat counts once, and a scene left out goes
    // to the end instead of being lost.
    ok("reorder_scenes", "{\"sceneIds\":[\"nope\",\"" + c + "\",\"" + a + "\",\"" + a + "\"]}");
    EXPECT_EQ(names(), (std::vector<std::string>{"C", "A", ""}));
    ok("reorder_scenes", R"({"sceneIds":[]})");
    EXPECT_EQ(names(), (std::vector<std::string>{"C", "A", ""}));

    // 0 and 255 are both accepted, while 256 and -1 are refused below. After the reorder b stands
    // at index 2.
    ok("set_scene_grid", "{\"sceneId\":\"" + b + "\",\"cols\":0,\"rows\":255}");
    EXPECT_EQ(stored().scenes[2].grid_cols, 0);
    EXPECT_EQ(stored().scenes[2].grid_rows, 255);
    EXPECT_EQ(error_text(call("set_scene_grid", R"({"sceneId":"nope","cols":1,"rows":1})")), "scene not found");
    for (const char* cols : {"256", "-1", "1.5", "\"8\"", "null"}) {
        const std::string text =
            error_text(call("set_scene_grid", "{\"sceneId\":\"" + b + "\",\"cols\":" + cols + ",\"rows\":1}"));
        EXPECT_EQ(text.rfind("invalid args `cols` for command `set_scene_grid`: ", 0), 0u) << text;
    }

    // The active scene moves to the first one only when it is the one removed.
    mem().active_scene_id = c;
    ok("remove_scene", "{\"id\":\"" + a + "\"}");
    EXPECT_EQ(mem().active_scene_id, c);
    ok("remove_scene", "{\"id\":\"" + c + "\"}");
    EXPECT_EQ(mem().active_scene_id, b);
    EXPECT_EQ(stored().active_scene_id, b);
}

TEST_F(SceneList, FailedSavesAnswerTheirMessageAndKeepTheEdit) {
    mem().scenes.push_back(model::new_scene("B"));
    const std::string a = mem().scenes[0].id, b = mem().scenes[1].id;
    const std::string message = break_saves();
    EXPECT_EQ(error_text(call("add_scene", R"({"name":"N"})")), message);
    EXPECT_EQ(error_text(call("reorder_scenes", "{\"sceneIds\":[\"" + b + "\"]}")), message);
    EXPECT_EQ(error_text(call("set_scene_grid", "{\"sceneId\":\"" + a + "\",\"cols\":2,\"rows\":3}")), message);
    EXPECT_EQ(error_text(call("remove_scene", "{\"id\":\"" + b + "\"}")), message);
    // With N appended the list was A, B, N; the reorder made it B, A, N, and removing B leaves A,
    // N. Index 0 is therefore A, whose grid was changed.
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "N"}));
    EXPECT_EQ(mem().scenes[0].grid_cols, 2);
    mend_saves();
    ok("rename_scene", "{\"id\":\"" + a + "\",\"name\":\"A\"}");
    EXPECT_EQ(stored().scenes, mem().scenes);
}

}  // namespace
