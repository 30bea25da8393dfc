// Settings and webhook endpoint commands through the dispatcher.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "core/exit_flags.h"

using namespace ruze;
using test::error_text;
using test::Answer;
using Json = nlohmann::json;

namespace {

// Checks how the settings and endpoint commands carry a record into the live settings, the state
// in memory and the state file, and what remains when a value is refused or a save fails. SetUp
// fixes the running port and the exit flag, so that a later difference can only come from the
// command under test. The settings tests also watch the program sender's pending slot, where a
// change of link parameters leaves a request. The endpoint tests need none of this and use the
// plain fixture.
class SettingsCommands : public test::CommandFixture {
protected:
    void SetUp() override {
        app.live_settings->value.api_port = 7878;
        // The flag belongs to the process and not to the fixture, so a test that turned it off
        // would otherwise affect the next one.
        core::exit_warning.store(true);
    }
    model::Settings live() {
        return app.live_settings->value;
    }
    // Empties the slot while reading it, so each call reports only what was left since the
    // previous one. Without the reset, a step that should leave no request would still see the one
    // before it.
    std::optional<core::QzmReconfig> take_reconfig() {
        auto& slot = *app.qzm_program.pending_reconfig;
        std::optional<core::QzmReconfig> r = slot.value;
        slot.value.reset();
        return r;
    }
    // Wraps a complete record under the `settings` key, so a test can change one field and send
    // all the others unchanged.
    static std::string args(const model::Settings& s) {
        return "{\"settings\":" + model::serialize_settings(s) + "}";
    }
};

TEST_F(SettingsCommands, GetSettingsStoresTheLiveValuesOnceThenAnswersTheStoredRecord) {
    // No record is stored yet, so this first call takes the live settings as the record and saves
    // it.
    Answer first = call("get_settings");
    ASSERT_TRUE(first.ok) << first.json;
    EXPECT_EQ(first.json, model::serialize_settings(live()));
    EXPECT_EQ(stored().settings, live());

    // Second call: no save (a save would fail now), same answer.
    break_saves();
    Answer second = call("get_settings");
    EXPECT_TRUE(second.ok) << second.json;
    EXPECT_EQ(second.json, first.json);
}

TEST_F(SettingsCommands, GetSettingsWhoseSaveFailsKeepsTheRecordInMemory) {
    const std::string message = break_saves();
    EXPECT_EQ(error_text(call("get_settings")), message);
    // The record is put in memory even though its save failed. The next call therefore finds one
    // and answers it without saving, which is why it succeeds while saves are still broken.
    EXPECT_EQ(mem().settings, live());
    Answer again = call("get_settings");
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.json, model::serialize_settings(live()));
}

TEST_F(SettingsCommands, UpdateReplacesLiveStoredAndFlagButTheRunningPortStays) {
    model::Settings s = live();
    s.download_path = "/elsewhere/dl";
    s.api_port = 9000;
    s.warn_jobs_at_exit = false;
    s.qzm_video_codec = "H264";  // not exactly "h264": still raw
    ok("update_settings", args(s));

    // The record and the running state part on one field: the stored copy takes port 9000, while
    // the live settings keep 7878. Below, get_settings answers the stored record and
    // get_full_state the running port.
    model::Settings expected_live = s;
    expected_live.api_port = 7878;
    EXPECT_EQ(live(), expected_live);
    EXPECT_EQ(stored().settings, s);
    EXPECT_FALSE(core::exit_warning.load());
    EXPECT_EQ(call("get_settings").json, model::serialize_settings(s));
    EXPECT_NE(call("get_full_state").json.find("\"api_port\":7878"), std::string::npos);
    // Nothing the link sender uses changed: the clip on air is not cut.
    EXPECT_FALSE(take_reconfig());
    EXPECT_TRUE(host.events().empty());
}

TEST_F(SettingsCommands, OnlyAChangeOfTheLinkParametersRebuildsTheProgramSender) {
    struct Step {
        std::function<void(model::Settings&)> change;
        std::optional<core::QzmReconfig> expected;
    };
    // The steps build on each other, since the same `s` goes through all of them: the gop step
    // still expects the bitrate 12000 set before it. An empty expectation means no request may be
    // left. The codec is compared by its number, not its text: "h265" gives 2, "h264 " with its
    // trailing space falls to 0 and leaves a request, and "vp9" is 0 again, so it leaves none.
    const Step steps[] = {
        {[](model::Settings& s) { s.thumbnail_cache_path += "x"; }, std::nullopt},
        {[](model::Settings& s) { s.ndi_enabled = !s.ndi_enabled; }, std::nullopt},
        {[](model::Settings& s) { s.qzm_video_codec = "h264"; }, core::QzmReconfig{8000, 30, 1, 4}},
        {[](model::Settings& s) { s.qzm_video_codec = "h264"; }, std::nullopt},
        {[](model::Settings& s) { s.qzm_video_codec = "h265"; }, core::QzmReconfig{8000, 30, 2, 4}},
        {[](model::Settings& s) { s.qzm_video_codec = "h264 "; }, core::QzmReconfig{8000, 30, 0, 4}},
        {[](model::Settings& s) { s.qzm_video_codec = "vp9"; }, std::nullopt},  // still raw
        {[](model::Settings& s) { s.qzm_bitrate_kbps = 12000; }, core::QzmReconfig{12000, 30, 0, 4}},
        {[](model::Settings& s) { s.qzm_gop_size = 60; }, core::QzmReconfig{12000, 60, 0, 4}},
        {[](model::Settings& s) { s.qzm_fec_n = 1; }, core::QzmReconfig{12000, 60, 0, 1}},
        {[](model::Settings& s) { s.output_width = 1280; }, std::nullopt},
    };
    auto same = [](const core::QzmReconfig& a, const core::QzmReconfig& b) {
        return a.bitrate_kbps == b.bitrate_kbps && a.gop_size == b.gop_size && a.codec == b.codec && a.fec_n == b.fec_n;
    };
    model::Settings s = live();
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        steps[i].change(s);
        ok("update_settings", args(s));
        auto r = take_reconfig();
        // Must stop the test on a mismatch, because the comparison below dereferences the expected
        // value whenever a request was found.
        ASSERT_EQ(r.has_value(), steps[i].expected.has_value());
        if (r) {
            EXPECT_TRUE(same(*r, *steps[i].expected));
        }
    }
    EXPECT_FALSE(app.qzm_audio.pending_reconfig->value);  // the audio sender keeps its parameters
}

TEST_F(SettingsCommands, ValuesThatWouldBreakTheSystemAreRefusedAndChangeNothing) {
    struct Case {
        std::function<void(model::Settings&)> change;
        std::string text;
    };
    // Sizes fail in two ways with one message: 0 is even but not above 0, and 1921 is above 0 but
    // odd.
    const Case cases[] = {
        {[](model::Settings& s) { s.output_width = 0; },
         "invalid settings: output_width must be an even number above 0, not 0"},
        {[](model::Settings& s) { s.output_width = 1921; },
         "invalid settings: output_width must be an even number above 0, not 1921"},
        {[](model::Settings& s) { s.output_height = 0; },
         "invalid settings: output_height must be an even number above 0, not 0"},
        {[](model::Settings& s) { s.output_height = 1081; },
         "invalid settings: output_height must be an even number above 0, not 1081"},
        {[](model::Settings& s) { s.qzm_bitrate_kbps = 0; }, "invalid settings: qzm_bitrate_kbps must be above 0"},
        {[](model::Settings& s) { s.qzm_gop_size = 0; }, "invalid settings: qzm_gop_size must be above 0"},
        {[](model::Settings& s) { s.api_port = 0; }, "invalid settings: api_port must be above 0"},
    };
    const model::Settings before = live();
    for (const Case& c : cases) {
        model::Settings s = before;
        // Each refused record also carries two acceptable changes, the flag and the codec. If the
        // command applied part of a record before checking the rest, the flag, the live settings
        // or the sender's slot would show it at the end.
        s.warn_jobs_at_exit = false;
        s.qzm_video_codec = "h265";
        c.change(s);
        EXPECT_EQ(error_text(call("update_settings", args(s))), c.text);
    }
    // Not a record at all: the argument error, nothing changed either.
    Json missing = Json::parse(model::serialize_settings(before));
    // Unlike the keys dropped in the next test, this one has no default, so leaving it out refuses
    // the whole record.
    missing.erase("download_path");
    const std::string bad = error_text(call("update_settings", "{\"settings\":" + missing.dump() + "}"));
    EXPECT_EQ(bad.rfind("invalid args `settings` for command `update_settings`: ", 0), 0u) << bad;
    EXPECT_EQ(error_text(call("update_settings", "{}")),
              "invalid args `settings` for command `update_settings`: command update_settings missing required key settings");

    EXPECT_EQ(live(), before);
    EXPECT_TRUE(core::exit_warning.load());
    // The refused calls did not even create a record: the state still has no settings and no file
    // was written.
    EXPECT_FALSE(mem().settings);
    EXPECT_FALSE(state_file_exists());
    EXPECT_FALSE(take_reconfig());
}

TEST_F(SettingsCommands, DefaultsFillOptionalKeys) {
    Json j = Json::parse(model::serialize_settings(live()));
    // Both keys may be absent from a record; they are filled with 4 and "raw" instead of causing
    // an argument error.
    j.erase("qzm_fec_n");
    j.erase("qzm_video_codec");
    ok("update_settings", "{\"settings\":" + j.dump() + "}");
    EXPECT_EQ(stored().settings->qzm_fec_n, 4);
    EXPECT_EQ(stored().settings->qzm_video_codec, "raw");
}

TEST_F(SettingsCommands, FailedSaveAnswersItsMessageWhileMemoryAndTheSenderFollowTheNewRecord) {
    const std::string message = break_saves();
    model::Settings s = live();
    s.warn_jobs_at_exit = false;
    // The live gop size was 30, so 15 is a real change and must leave a request even though the
    // command answers an error.
    s.qzm_gop_size = 15;
    EXPECT_EQ(error_text(call("update_settings", args(s))), message);
    EXPECT_EQ(live().qzm_gop_size, 15u);
    EXPECT_FALSE(core::exit_warning.load());
    EXPECT_EQ(mem().settings, s);
    // The live record moved on, so the sender does too: a later save finds nothing to change.
    auto r = take_reconfig();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->gop_size, 15u);
    mend_saves();
    EXPECT_EQ(call("get_settings").json, model::serialize_settings(s));
    EXPECT_FALSE(state_file_exists());  // answered from memory, nothing saved
}

class EndpointCommands : public test::CommandFixture {};

TEST_F(EndpointCommands, TheListIsReplacedWholeWithDefaultsAndReturnedInOrder) {
    EXPECT_EQ(call("get_endpoints").json, "[]");
    // The unknown key `extra` is dropped, a missing name or body becomes "", and a missing filter
    // becomes "both". An empty url is accepted, and the id "b" sent twice stays as two entries, so
    // ids are not made unique here.
    ok("update_endpoints", R"({"endpoints":[
        {"id":"b","url":"http://127.0.0.1/b","extra":1},
        {"id":"a","name":"A","url":"","body":"{\"x\":1}","filter":"audio_only"},
        {"id":"b","url":"http://127.0.0.1/b"}]})");
    const std::string expected =
        R"([{"id":"b","name":"","url":"http://127.0.0.1/b","body":"","filter":"both"},)"
        R"({"id":"a","name":"A","url":"","body":"{\"x\":1}","filter":"audio_only"},)"
        R"({"id":"b","name":"","url":"http://127.0.0.1/b","body":"","filter":"both"}])";
    EXPECT_EQ(call("get_endpoints").json, expected);
    EXPECT_EQ(stored().endpoints, mem().endpoints);
    ASSERT_EQ(stored().endpoints.size(), 3u);

    // A bad element fails the whole call and keeps the old list.
    for (const char* bad : {R"({"endpoints":[{"id":"c","url":"u"},{"id":"d"}]})",
                            R"({"endpoints":[{"id":"c","url":"u","filter":"video"}]})",
                            R"({"endpoints":[{"id":"c","url":null}]})", R"({"endpoints":{"id":"c"}})",
                            R"({})"}) {
        // In the first list "c" is valid and only "d" lacks its url, so the unchanged list checked
        // after the loop shows that valid elements are not taken on their own.
        const std::string text = error_text(call("update_endpoints", bad));
        EXPECT_EQ(text.rfind("invalid args `endpoints` for command `update_endpoints`: ", 0), 0u) << text;
    }
    EXPECT_EQ(call("get_endpoints").json, expected);

    // An empty list is a valid replacement that clears memory and file, whereas a missing
    // `endpoints` key is an error.
    ok("update_endpoints", R"({"endpoints":[]})");
    EXPECT_EQ(call("get_endpoints").json, "[]");
    EXPECT_TRUE(stored().endpoints.empty());
}

TEST_F(EndpointCommands, FailedSaveAnswersItsMessageAndTheNewListIsInForce) {
    const std::string message = break_saves();
    EXPECT_EQ(error_text(call("update_endpoints", R"({"endpoints":[{"id":"n","url":"http://127.0.0.1/"}]})")),
              message);
    // The new list replaced the old one in memory and is not rolled back when the save fails, so
    // callers see it despite the error.
    EXPECT_EQ(call("get_endpoints").json,
              R"([{"id":"n","name":"","url":"http://127.0.0.1/","body":"","filter":"both"}])");
}

}  // namespace
