/*
 * Sends commands by name, with their arguments as JSON text, through the shell's handler and
 * checks whether they are handled, when the reply comes and what it says. Each test builds its own
 * data folder, headless host and application. Commands go through call(), or straight to
 * invoke_handler where no reply is expected. Two tables hold the expected command set: routed
 * gives order and arguments, in_place the names that must reply before the handler returns. Where
 * an error comes from a command's body, such as "media not found", it also proves that the
 * arguments were accepted.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "ingest/job_registry.h"

#include "commands/app_commands.h"
#include "model/serialize.h"
#include "shell/dispatcher.h"
#include "shell/startup.h"
#include "test_support.h"

using namespace ruze;
using ruze::test::error_text;
using ruze::test::invoke;
using Answer = ruze::test::Answer;

namespace {

// Members are built from top to bottom and destroyed in reverse, and the tests depend on that. The
// folder and the host exist before setup_app runs, and ends is destroyed first, while app, host
// and folder are still alive. Keep this order when adding a member.
class Dispatcher : public ::testing::Test {
protected:
    test::DataFolder data;
    shell::HeadlessHost host{nullptr};
    std::shared_ptr<core::AppState> app = shell::setup_app(host);
    test::EndsApp ends{app};  // its link senders and rings go before the host
    // The default "{}" is an empty argument object, so a command with a required key called this
    // way answers a missing-key error instead of running.
    Answer call(std::string_view name, std::string args = "{}") { return invoke(*app, host, name, std::move(args)); }
};

// Minimal valid arguments for every command, and whether its body is in this build.
struct Routed {
    const char* name;
    // Raw JSON text, passed on unchanged. Ids such as "nope" match nothing, which is enough here:
    // a body may answer with its own error and still count as routed.
    const char* args;
    bool built;
};
// Row i must describe entry i of shell::command_set, so a new command needs its row at the same
// position. All rows run against one application in this order. quit_app stands last, so no other
// command runs after the host was asked to exit.
const Routed routed[] = {
    {"get_full_state", "{}", true},
    {"get_all_tags", "{}", true},
    {"get_media_item", R"({"id":"m"})", true},
    {"get_media_peaks", R"({"ids":["m"]})", true},
    {"get_output_status", "{}", true},
    {"get_on_air", R"({"pageLoad":true})", true},
    {"get_receivers", "{}", true},
    {"add_scene", R"({"name":"B"})", true},
    {"remove_scene", R"({"id":"nope"})", true},
    {"rename_scene", R"({"id":"nope","name":"x"})", true},
    {"set_active_scene", R"({"id":"nope"})", true},
    {"add_media_to_scene", R"({"sceneId":"s","mediaId":"m"})", true},
    {"remove_media_from_scene", R"({"sceneId":"s","mediaId":"m"})", true},
    {"reorder_media_in_scene", R"({"sceneId":"nope","mediaIds":[]})", true},
    {"set_scene_grid", R"({"sceneId":"nope","cols":1,"rows":2})", true},
    {"reorder_scenes", R"({"sceneIds":[]})", true},
    {"add_local_media", R"({"path":"/x.mp4"})", true},
    {"add_remote_media", R"({"url":"http://127.0.0.1/x"})", true},
    {"retry_download", R"({"id":"m"})", true},
    {"regenerate_thumbnail", R"({"id":"m"})", true},
    {"generate_thumbnail_at", R"({"id":"m","secs":1.5})", true},
    {"regenerate_proxy", R"({"id":"m"})", true},
    {"rename_media", R"({"id":"m","name":"n"})", true},
    {"remove_media", R"({"id":"m"})", true},
    {"update_tags", R"({"id":"m","tags":["a"]})", true},
    {"set_in_marker", R"({"id":"m","secs":1})", true},
    {"set_out_marker", R"({"id":"m","secs":2})", true},
    {"clear_markers", R"({"id":"m"})", true},
    {"set_loop_mode", R"({"id":"m","enabled":true})", true},
    {"set_thumbnail", R"({"id":"m","path":"/t.jpg"})", true},
    {"reset_thumbnail", R"({"id":"m"})", true},
    {"play_media", R"({"id":"m"})", true},
    {"play_to_ndi", R"({"id":"m"})", true},
    {"pause_ndi", "{}", true},
    {"stop_media", "{}", true},
    {"pause_media", "{}", true},
    {"seek_media", R"({"secs":3})", true},
    {"rewind_media", "{}", true},
    {"get_playback_state", "{}", true},
    {"get_playback_position", "{}", true},
    {"load_preview", R"({"id":null})", true},
    {"get_preview_clip", "{}", true},
    {"stop_video", "{}", true},
    {"stop_audio", "{}", true},
    {"mix_audio", R"({"path":"/a.wav","id":"m","startSecs":0})", true},
    {"stop_mix_clip", R"({"id":"m"})", true},
    {"write_clipboard", R"({"text":"x"})", true},
    {"set_ndi_end", R"({"id":"m","endSecs":null})", true},
    {"set_clip_volume", R"({"id":"m","vol":0.5})", true},
    {"get_settings", "{}", true},
    {"update_settings", "{}", true},  // checked separately: needs a whole record
    {"get_available_encoders", "{}", true},
    {"get_available_qzm_codecs", "{}", true},
    {"get_stream_info", "{}", true},
    {"get_endpoints", "{}", true},
    {"update_endpoints", R"({"endpoints":[]})", true},
    {"webhook_fire", R"({"event":"start","clipId":null})", true},
    {"preflight_check", "{}", true},
    {"pick_directory", "{}", true},
    {"scan_orphans", "{}", true},
    {"cleanup_orphans", "{}", true},
    {"list_pending_clients", "{}", true},
    {"approve_client", R"({"ip":"127.0.0.1"})", true},
    {"deny_client", R"({"ip":"127.0.0.1"})", true},
    {"quit_app", R"({"kill":false})", true},
};

// A command that moves into or out of this set must change here and in shell::command_set
// together, because the table test compares the runs_in_place flag both ways: a listed name must
// have it and an unlisted name must not.
const std::set<std::string> in_place = {"get_output_status",      "get_on_air",            "get_receivers",         "get_available_qzm_codecs",
                                        "write_clipboard",        "get_available_encoders", "list_pending_clients",
                                        "approve_client",         "deny_client"};

TEST_F(Dispatcher, EveryCommandIsRoutedInTableOrderAndAnsweredOnce) {
    // Has to be an ASSERT: the loop below uses one index for both tables, so with unequal sizes it
    // could read past the end of the shorter one.
    ASSERT_EQ(std::size(routed), shell::command_set.size());
    for (std::size_t i = 0; i < std::size(routed); ++i) {
        const Routed& r = routed[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(shell::command_set[i].name, r.name);
        EXPECT_EQ(shell::command_set[i].runs_in_place, in_place.count(r.name) == 1);
        // The name, position and flag of update_settings are already checked above. Its row holds
        // only "{}", without the required settings record, so the call itself is left out.
        if (std::string_view(r.name) == "update_settings") continue;
        Answer a = call(r.name, r.args);
        ASSERT_TRUE(a.handled);
        // Checked in one direction only. A command outside the set may reply before or after the
        // handler returns, and neither is a failure here.
        if (in_place.count(r.name)) {
            EXPECT_TRUE(a.answered_before_return);
        }
        if (!r.built) {
            EXPECT_EQ(error_text(a), std::string("not available yet: ") + r.name);
        } else {
            // Built bodies answer a result or one of their own errors, never the placeholder.
            EXPECT_EQ(a.json.find("not available yet"), std::string::npos) << a.json;
        }
    }
    // exit_code() is empty until an exit is asked for, so comparing with 0 checks both that
    // quit_app reached the host and that it passed code 0.
    EXPECT_EQ(host.exit_code(), 0);  // quit_app asked the host to exit
    // add_local_media started an import job for its (missing) file; let it end (the limit is for
    // a job that never does: a loaded machine may take many times as long as an idle one).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ingest::running_job_count() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above also ends when its time runs out. This check turns that into a failure
    // instead of letting the fixture be torn down quietly with a job still running.
    EXPECT_EQ(ingest::running_job_count(), 0u);
}

TEST_F(Dispatcher, NamesOutsideTheSetAreNotHandled) {
    // Lookup is exact: a capital letter, a space before or after, an empty name and a mere prefix
    // ("get") must all miss, just like a name that is simply unknown.
    for (const char* name : {"Get_full_state", "get_full_state ", " get_full_state", "take_screenshot", "", "get"}) {
        bool replied = false;
        // A false return comes with no reply at all, so the caller has to answer the request
        // itself. command_not_found_text, checked below, gives the wording for that.
        EXPECT_FALSE(shell::invoke_handler(*app, host, name, "{}", [&](bool, std::string) { replied = true; }));
        EXPECT_FALSE(replied);
    }
    EXPECT_EQ(shell::command_not_found_text("take_screenshot"), "Command take_screenshot not found");
}

// Each case breaks one argument and expects the whole message, which names the key, the command
// and the reason. A wrong kind is an "invalid type", while a right kind out of range is an
// "invalid value": for the u8 cols, 300 and -1 are bad values, but 2.5 is a bad type. In a list,
// the reason describes the element that failed, not the list.
TEST_F(Dispatcher, ArgumentErrorsNameTheKeyTheCommandAndTheReason) {
    struct Case {
        const char* name;
        const char* args;
        const char* text;
    };
    // Columns count from 1 and point at the closing quote of the repeated key. In
    // {"id":"a","id":"b","name":"x"} the first "id" covers columns 2 to 5, the value "a" 7 to 9,
    // the comma is 10, and the second "id" covers 11 to 14, hence column 14. The settings case
    // works the same way: its second announce_name covers columns 34 to 48.
    const Case cases[] = {
        {"set_scene_grid", R"({"sceneId":"s","cols":300,"rows":1})",
         "invalid args `cols` for command `set_scene_grid`: invalid value: integer `300`, expected u8"},
        {"set_scene_grid", R"({"sceneId":"s","cols":-1,"rows":1})",
         "invalid args `cols` for command `set_scene_grid`: invalid value: integer `-1`, expected u8"},
        {"set_scene_grid", R"({"sceneId":"s","cols":2.5,"rows":1})",
         "invalid args `cols` for command `set_scene_grid`: invalid type: floating point `2.5`, expected u8"},
        {"set_scene_grid", R"({"sceneId":"s","cols":4})",
         "invalid args `rows` for command `set_scene_grid`: command set_scene_grid missing required key rows"},
        {"rename_scene", R"({"id":5,"name":"x"})",
         "invalid args `id` for command `rename_scene`: invalid type: integer `5`, expected a string"},
        {"rename_scene", R"({"id":null,"name":"x"})",
         "invalid args `id` for command `rename_scene`: invalid type: null, expected a string"},
        {"reorder_media_in_scene", R"({"sceneId":"s","mediaIds":["a",1]})",
         "invalid args `mediaIds` for command `reorder_media_in_scene`: invalid type: integer `1`, expected a string"},
        {"reorder_scenes", R"({"sceneIds":"a"})",
         "invalid args `sceneIds` for command `reorder_scenes`: invalid type: string \"a\", expected a sequence"},
        {"mix_audio", R"({"path":"p","id":"m"})",
         "invalid args `startSecs` for command `mix_audio`: command mix_audio missing required key startSecs"},
        {"play_to_ndi", R"({"id":"m","force":"yes"})",
         "invalid args `force` for command `play_to_ndi`: invalid type: string \"yes\", expected a boolean"},
        {"get_full_state", R"({"peakRevisions":1})",
         "invalid args `peakRevisions` for command `get_full_state`: invalid type: integer `1`, expected a boolean"},
        {"get_full_state", R"({"peakRevisions":true,"since":-1})",
         "invalid args `since` for command `get_full_state`: invalid value: integer `-1`, expected u64"},
        {"get_full_state", R"({"peakRevisions":true,"since":1,"changed":"a"})",
         "invalid args `changed` for command `get_full_state`: invalid type: string \"a\", expected a sequence"},
        {"get_media_peaks", R"({"ids":"a"})",
         "invalid args `ids` for command `get_media_peaks`: invalid type: string \"a\", expected a sequence"},
        {"quit_app", "{}", "invalid args `kill` for command `quit_app`: command quit_app missing required key kill"},
        {"write_clipboard", R"({"text":[]})",
         "invalid args `text` for command `write_clipboard`: invalid type: sequence, expected a string"},
        // Arguments go through the state file's strict reader: a key given twice is refused, with the
        // position in the text as sent.
        {"update_settings", R"({"settings":{"announce_name":"a","announce_name":"b"}})",
         "invalid args `settings` for command `update_settings`: duplicate field `announce_name` at line 1 column 48"},
        {"rename_scene", R"({"id":"a","id":"b","name":"x"})",
         "invalid args `id` for command `rename_scene`: duplicate field `id` at line 1 column 14"},
        {"add_scene", "[1,2]",
         "invalid args `name` for command `add_scene`: command add_scene expected a value for key name but the IPC "
         "call used a bytes payload"},
    };
    // Taken as text before the first bad call, so that the comparison after the loop covers every
    // serialized field at once.
    const std::string settings_before = model::serialize_settings(app->live_settings->value);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        Answer a = call(c.name, c.args);
        // A bad argument is still a handled command: the name was found, and the error travels in
        // the reply. Only an unknown name gives handled as false.
        ASSERT_TRUE(a.handled);
        EXPECT_EQ(error_text(a), c.text);
    }
    // None of the failed calls touched the library file or the live settings.
    EXPECT_FALSE(std::filesystem::exists(data.state_file()));
    // Compared after all the cases, so a mismatch tells that one of them changed the settings, but
    // not which one.
    EXPECT_EQ(model::serialize_settings(app->live_settings->value), settings_before);
}

TEST_F(Dispatcher, OptionalArgumentsMayBeNullOrLeftOutAndUnknownKeysAreIgnored) {
    // Three forms of the same call: optional keys left out, given as null, and given with values
    // next to an unknown key. The library holds no item "m", so all three get the same error from
    // the body. A refused argument would have begun with "invalid args" instead.
    for (const char* args : {R"({"id":"m"})", R"({"id":"m","startSecs":null,"force":null})",
                             R"({"id":"m","startSecs":2,"force":true,"extra":[1]})"})
        EXPECT_EQ(error_text(call("play_to_ndi", args)), "media not found") << args;  // the body ran
    EXPECT_EQ(error_text(call("set_ndi_end", R"({"id":"m"})")), "media not found");
    // startSecs is required by mix_audio, but endSecs may be missing or null. Unlike play_to_ndi,
    // this command answers null even though no item "m" exists.
    for (const char* args : {R"({"path":"p","id":"m","startSecs":1})", R"({"path":"p","id":"m","startSecs":1,"endSecs":null})"})
        EXPECT_EQ(call("mix_audio", args).json, "null") << args;
}

TEST_F(Dispatcher, RecordArgumentsUseTheRecordReaders) {
    Answer bad = call("update_settings", R"({"settings":{"announce_name":5}})");
    // rfind with position 0 can match only at the very start, so this is a starts-with test. The
    // reason after the prefix comes from the record's own reader and is left open here.
    EXPECT_EQ(error_text(bad).rfind("invalid args `settings` for command `update_settings`: ", 0), 0u) << bad.json;
    Answer bad_list = call("update_endpoints", R"({"endpoints":[{"name":"x"}]})");
    EXPECT_EQ(error_text(bad_list).rfind("invalid args `endpoints` for command `update_endpoints`: ", 0), 0u)
        << bad_list.json;
    // An endpoint with just id and url is accepted, while the one above with just a name is
    // refused. Fields beyond these two can therefore be left out of a sent record.
    EXPECT_EQ(call("update_endpoints", R"({"endpoints":[{"id":"e","url":"http://h/"}]})").json, "null");
}

TEST_F(Dispatcher, StartUpListsAnsweredInPlace) {
    // Answers are compared as text, so the order of the list matters as well as its contents.
    auto as_json = [](const std::vector<std::string>& v) { return nlohmann::json(v).dump(); };
    Answer codecs = call("get_available_qzm_codecs");
    EXPECT_TRUE(codecs.answered_before_return);
    EXPECT_TRUE(codecs.ok);
    // Has to be an ASSERT, since front() on an empty vector is undefined behaviour.
    ASSERT_FALSE(app->qzm_codecs.empty());
    EXPECT_EQ(app->qzm_codecs.front(), "raw");
    EXPECT_EQ(codecs.json, as_json(app->qzm_codecs));
    // The list stays what start-up found, whatever the live codec becomes.
    app->live_settings->value.qzm_video_codec = "h265";
    EXPECT_EQ(call("get_available_qzm_codecs").json, codecs.json);
    Answer enc = call("get_available_encoders");
    EXPECT_TRUE(enc.answered_before_return);
    // Unlike the codecs, this list is not required to hold anything. What matters is that the
    // answer agrees with what the application holds.
    EXPECT_EQ(enc.json, as_json(app->proxy_encoders));
}

TEST_F(Dispatcher, DesktopCommandsWithoutADesktop) {
    // A headless host has no clipboard and no folder chooser.
    EXPECT_EQ(error_text(call("write_clipboard", R"({"text":"x"})")),
              "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard");
    // With no chooser the command succeeds with null, the same answer as when a chooser returns no
    // folder. The clipboard command above reports an error instead.
    Answer picked = call("pick_directory", R"({"current":"/nonexistent"})");
    EXPECT_TRUE(picked.ok);
    EXPECT_EQ(picked.json, "null");
}

TEST_F(Dispatcher, DesktopCommandsUseTheInstalledServices) {
    // Starts with a value no call sends, so the first check can tell a chooser that ran from one
    // that never did.
    std::string seen_start = "unset";
    // The clipboard service returns an empty string for success and otherwise the error text,
    // which reaches the caller unchanged: "busy" gives "held". The chooser returns a folder, or
    // nullopt when none was picked.
    commands::set_desktop_services({[](std::string_view t) { return t == "busy" ? std::string("held") : std::string(); },
                                    [&](const std::string& start) -> std::optional<std::string> {
                                        seen_start = start;
                                        if (start.empty()) return std::nullopt;
                                        // The quotes in the folder name make the reply show that
                                        // paths are escaped as JSON: they must come back as \"
                                        // inside the string.
                                        return start + "/chosen \"dir\"";
                                    }});
    Answer ok = call("write_clipboard", R"({"text":"http://127.0.0.1:7878/start/x"})");
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.json, "null");
    EXPECT_EQ(error_text(call("write_clipboard", R"({"text":"busy"})")), "held");
    Answer chosen = call("pick_directory", R"({"current":"/srv"})");
    EXPECT_EQ(seen_start, "/srv");
    EXPECT_EQ(chosen.json, R"("/srv/chosen \"dir\"")");
    // A missing, null or empty current folder reaches the chooser as an empty string, so a chooser
    // has one case to handle, not three.
    for (const char* args : {"{}", R"({"current":null})", R"({"current":""})"}) {
        Answer none = call("pick_directory", args);
        EXPECT_TRUE(none.ok);
        EXPECT_EQ(none.json, "null") << args;
        EXPECT_EQ(seen_start, "");
    }
    // The services are not tied to this host or application and would outlive the test. The
    // chooser also holds a reference to the local seen_start, so it must be gone before this
    // function returns.
    commands::set_desktop_services({});
}

}  // namespace
