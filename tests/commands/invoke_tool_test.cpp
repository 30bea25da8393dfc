// Each library command run by the ruze-invoke program against one data folder, in sequence.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/process.h"
#include "model/serialize.h"
#include "../shell/test_support.h"

// Runs the ruze-invoke program as a child process and checks its exit status, its two output
// streams and the state file it leaves. The spawning helper starts the program against a data
// folder, and the running helper waits for the end and collects the result, so a test reads one
// value per command. The runs share nothing but that folder, so what a later command sees has come
// through the disk, and the order of commands matters. The second test calls the spawning helper
// directly, because it must kill the program midway and then start it again.
extern char** environ;

using namespace ruze;

namespace {

// The status is the exit code, or -1 when the program did not start or was ended by a signal.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened reads as an empty string, so a missing file shows up later as a
// failed parse or comparison.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

// Also bounds the wait for the fake ffprobe's marker file in the kill test.
constexpr std::chrono::seconds kRunLimit{120};

// Starts ruze-invoke against the data folder with these arguments, its output into files there;
// -1 when it could not start.
pid_t start_invoke(const std::string& data, std::vector<std::string> args) {
    // Both files are truncated at each start and hold the latest run only, so runs on one data
    // folder must not overlap.
    const std::string out_path = data + "/out.txt", err_path = data + "/err.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn does not search PATH, so the first argument has to be a path to the program. The
    // folder option comes next, ahead of the caller's arguments.
    args.insert(args.begin(), {RUZE_INVOKE_PATH, "--data", data});
    // These pointers refer into the strings of args, which must not change or go away before the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number and may leave pid unspecified on failure, hence the
    // reset. The child gets the environment as it stands at this moment, which the kill test
    // relies on for PATH.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

ToolRun invoke_tool(const std::string& data, const std::string& command, const std::string& args,
                    bool wait_jobs = false) {
    std::vector<std::string> argv;
    if (wait_jobs) argv.push_back("--wait-jobs");
    argv.insert(argv.end(), {command, args});
    const pid_t pid = start_invoke(data, argv);
    ToolRun r;
    bool overran = false;
    if (pid > 0) {
        // Each run has a limit of its own, many times what one takes on a loaded 2-core machine
        // (a start and an end in order, 5-15 s there): a run that hangs is named and ended, and
        // the runs after it still get their time.
        const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
        int st = 0;
        // With WNOHANG, 0 means the child is still running; any other answer ends the loop.
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                overran = true;
                kill(pid, SIGKILL);
                // This wait blocks until the killed child is reaped and puts the signal in st, so
                // the status below becomes -1.
                waitpid(pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    r.out = slurp(data + "/out.txt");
    r.err = slurp(data + "/err.txt");
    if (overran) {
        ADD_FAILURE() << "ruze-invoke " << command << " still ran after " << kRunLimit.count() << " s";
    }
    // Just one newline is dropped, so answers can be compared exactly.
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r;
}

TEST(InvokeTool, RunsEveryLibraryCommandAgainstADataFolder) {
    test::DataFolder data;
    const std::string lib = data.path() + "/dorv-ruze";
    std::filesystem::create_directories(lib + "/thumbnails");
    model::State s;
    s.media = {model::new_media_item("clip", model::MediaKind::LocalVideo, "/m/c.mp4"),
               model::new_media_item("loose", model::MediaKind::LocalVideo, "/m/l.mp4")};
    // The ids are generated, so they are kept here for building the arguments and file names
    // below.
    const std::string c = s.media[0].id, u = s.media[1].id;
    s.scenes = {model::new_scene("Scene 1")};
    s.scenes[0].media_ids = {c};
    s.active_scene_id = s.scenes[0].id;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program first reads it.
    std::ofstream(lib + "/dorv-ruze.json") << model::serialize_state_pretty(s);
    std::ofstream(lib + "/thumbnails/" + u + ".jpg") << "jpeg";
    std::ofstream(lib + "/thumbnails/holiday.jpg") << "jpeg";
    // A chosen thumbnail must be a picture: this one starts as a JPEG does.
    const std::string picked = data.path() + "/picked.jpg";
    std::ofstream(picked) << "\xFF\xD8\xFF\xE0jpeg";

    // Left without its closing brace on purpose: each use adds either "}" or further fields and
    // then "}".
    const std::string id = "{\"id\":\"" + c + "\"";
    // The settings are read from the program and changed in one field, so the update sends a full
    // and valid set.
    ToolRun settings = invoke_tool(data.path(), "get_settings", "{}");
    ASSERT_EQ(settings.status, 0) << settings.err;
    platform::Result<model::Settings> read = model::deserialize_settings(settings.out);
    ASSERT_TRUE(read.ok()) << settings.out;
    model::Settings changed = read.value();
    changed.qzm_gop_size = 60;

    struct Step {
        std::string command, args, out;  // out empty: only success is checked
    };
    // The steps build on each other. The markers go 1.5, then 4, then cleared, then 2, which
    // leaves an in marker of 2 and no out marker. The scan has to precede the cleanup, which
    // removes the loose clip and its thumbnail that the scan counts.
    const Step steps[] = {
        {"update_settings", "{\"settings\":" + model::serialize_settings(changed) + "}", "null"},
        {"update_endpoints", R"({"endpoints":[{"id":"e","url":"http://127.0.0.1/"}]})", "null"},
        {"get_endpoints", "{}", R"([{"id":"e","name":"","url":"http://127.0.0.1/","body":"","filter":"both"}])"},
        {"rename_media", id + ",\"name\":\"Live\"}", "null"},
        {"set_in_marker", id + ",\"secs\":1.5}", "null"},
        {"set_out_marker", id + ",\"secs\":4}", "null"},
        {"clear_markers", id + "}", "null"},
        {"set_in_marker", id + ",\"secs\":2}", "null"},
        {"set_loop_mode", id + ",\"enabled\":true}", "null"},
        {"set_thumbnail", id + ",\"path\":\"" + picked + "\"}", "null"},
        {"reset_thumbnail", id + "}", "null"},
        {"update_tags", id + ",\"tags\":[\"b\",\"a\",\"b\"]}", "null"},
        {"get_all_tags", "{}", R"(["a","b"])"},
        {"scan_orphans", "{}",
         R"({"scene_count":1,"pool_item_count":2,"items_in_scenes":1,"items_not_in_scenes":1,)"
         R"("orphan_proxy_count":0,"orphan_peak_count":0,"orphan_thumb_count":1,"orphan_download_count":0})"},
        {"cleanup_orphans", "{}", R"({"files_removed":1,"items_removed":1})"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        ToolRun r = invoke_tool(data.path(), step.command, step.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, step.out);
        // The event is looked for on stderr, while stdout must hold the bare answer.
        if (step.command == "cleanup_orphans") {
            EXPECT_NE(r.err.find(R"({"event":"media-updated","payload":""})"), std::string::npos) << r.err;
        }
    }

    platform::Result<model::State> after = model::deserialize_state(slurp(lib + "/dorv-ruze.json"));
    ASSERT_TRUE(after.ok());
    const model::State& st = after.value();
    // The loose clip was in no scene, so the cleanup dropped it; the index below depends on this
    // check.
    ASSERT_EQ(st.media.size(), 1u);
    const model::MediaItem& m = st.media[0];
    EXPECT_EQ(m.name, "Live");
    EXPECT_EQ(m.in_marker_secs, 2.0);
    EXPECT_FALSE(m.out_marker_secs);
    EXPECT_TRUE(m.loop_mode);
    EXPECT_FALSE(m.thumbnail_path);
    // The clip keeps its tags as given, order and repeat included; only the get_all_tags answer is
    // sorted and distinct.
    EXPECT_EQ(m.tags, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(st.settings->qzm_gop_size, 60u);
    // This name carries no clip's id, so the cleanup leaves the file alone, unlike the loose
    // clip's thumbnail.
    EXPECT_TRUE(std::filesystem::exists(lib + "/thumbnails/holiday.jpg"));
    EXPECT_FALSE(std::filesystem::exists(lib + "/thumbnails/" + u + ".jpg"));

    // Errors: the text on stderr, status 1.
    changed.output_width = 0;
    ToolRun refused = invoke_tool(data.path(), "update_settings", "{\"settings\":" + model::serialize_settings(changed)
                                  + "}");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("invalid settings: output_width must be an even number above 0, not 0"),
              std::string::npos);
    ToolRun missing = invoke_tool(data.path(), "rename_media", R"({"id":"nope","name":"x"})");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("media not found"), std::string::npos);

    ToolRun removed = invoke_tool(data.path(), "remove_media", id + "}");
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "null");
    EXPECT_TRUE(model::deserialize_state(slurp(lib + "/dorv-ruze.json")).value().media.empty());
}

// A clip added just before the process is killed, its import cut short, gets its metadata at
// the next start.
TEST(InvokeTool, AClipAddedJustBeforeAKillGetsItsMetadataAtTheNextStart) {
    test::DataFolder data;
    const std::string clip = data.path() + "/clip.mp4";
    {
        // Makes a real two-second clip, 320 wide, which are the values checked at the end. Needs
        // an ffmpeg with libx264.
        core::ToolCommand c;
        c.program = "ffmpeg";
        c.args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                  "testsrc=size=320x240:rate=30:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                  "yuv420p", clip};
        ASSERT_TRUE(core::run_tool(c).succeeded());
    }
    // An ffprobe that hangs, once it has said so, holds the import while the process is killed.
    const std::string fake = data.path() + "/fake", started = data.path() + "/probe-started";
    std::filesystem::create_directories(fake);
    // The marker is created before the sleep, so once it exists the import is known to be inside
    // the probe.
    std::ofstream(fake + "/ffprobe") << "#!/bin/sh\n: > '" << started << "'\nexec sleep 60\n";
    std::filesystem::permissions(fake + "/ffprobe", std::filesystem::perms::owner_all);
    // Copied into a string, because a pointer from getenv may not survive the setenv that follows.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (fake + ":" + path).c_str(), 1);
    // The fake folder comes first in PATH only for this spawn; the later run must find the real
    // ffprobe.
    const pid_t pid = start_invoke(data.path(), {"--wait-jobs", "add_local_media", R"({"path":")" + clip + R"("})"});
    ::setenv("PATH", path.c_str(), 1);
    // Must stop the test here: kill with a pid of -1 would signal every process the user may
    // signal.
    ASSERT_GT(pid, 0);
    const auto until = std::chrono::steady_clock::now() + kRunLimit;
    // Leaves on the marker or at the limit. The marker is asserted only after the kill and the
    // wait, so a failure leaves no running child behind.
    while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(std::filesystem::exists(started)) << slurp(data.path() + "/err.txt");

    // Reads the state file afresh at each call, and answers nothing unless it parses and holds
    // exactly one clip.
    const auto the_clip = [&]() -> std::optional<model::MediaItem> {
        platform::Result<model::State> s = model::deserialize_state(slurp(data.state_file()));
        if (!s || s.value().media.size() != 1) return std::nullopt;
        return s.value().media[0];
    };
    // The clip's record was on disk before the probe ended, and the absent duration shows that the
    // import had not finished.
    const std::optional<model::MediaItem> cut = the_clip();
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->local_path, clip);
    EXPECT_FALSE(cut->duration_secs);

    // The next start looks at it again (its answer comes at once; the look is waited for).
    ToolRun next = invoke_tool(data.path(), "get_settings", "{}", true);
    ASSERT_EQ(next.status, 0) << next.err;
    const std::optional<model::MediaItem> looked = the_clip();
    ASSERT_TRUE(looked);
    // Asserted rather than expected, since the next line dereferences it.
    ASSERT_TRUE(looked->duration_secs) << next.err;
    EXPECT_NEAR(*looked->duration_secs, 2.0, 0.1);
    EXPECT_EQ(looked->width, 320u);
    EXPECT_TRUE(looked->thumbnail_path);
}

}  // namespace
