// Runs the built ruze-invoke program as a child process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "test_support.h"

// Runs the built command-line tool as a real child process and checks what a caller would see:
// exit status, both output streams and the files it leaves in the data folder. Each test makes a
// data folder and passes arguments to the spawn helper, which blocks until the child has ended and
// hands back copies of its output. The child inherits this process's environment, so a variable
// must be set or unset before the helper is called. Runs in one folder share only what is on disk,
// and each run truncates the previous captures.
extern char** environ;

namespace {

// A status of -1 means that the spawn failed or a signal ended the child, so it can't match an
// expected exit code.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that can't be opened reads as an empty string, so a missing log shows up as a failed
// search.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

ToolRun run_tool(const std::string& dir, std::vector<std::string> args) {
    const std::string out_path = dir + "/stdout.txt", err_path = dir + "/stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The program path goes in before any pointer is taken, because inserting moves the strings
    // that argv points into.
    args.insert(args.begin(), RUZE_INVOKE_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ToolRun r;
    if (posix_spawn(&pid, RUZE_INVOKE_PATH, &fa, nullptr, argv.data(), environ) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    // The captures are read only after this wait, when the child has finished writing them.
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

TEST(RuzeInvoke, FullStateOfANewLibrary) {
    ruze::test::DataFolder data;  // sets LOCALAPPDATA for the child
    ToolRun r = run_tool(data.path(), {"get_full_state", "{}"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Standard error carries event lines and the shared-memory ring's own lines only: none of
    // the encoder libraries' start-up chatter.
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);)
        if (line.rfind("[QZM-SHM] ", 0) != 0) {
            EXPECT_EQ(line.rfind("{\"event\":", 0), 0u) << line;
        }
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    // With exceptions off, malformed output gives a discarded value, which the next check reports
    // along with the text.
    auto v = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(v.is_object()) << r.out;
    ASSERT_EQ(v["scenes"].size(), 1u);
    const std::string id = v["scenes"][0]["id"].get<std::string>();
    // The UUID text form is 32 hex digits and 4 hyphens; index 14 (8+1+4+1) holds the version
    // digit.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // Compact, keys in their order, the one repaired scene active.
    EXPECT_EQ(r.out, "{\"media\":[],\"scenes\":[{\"id\":\"" + id +
                         "\",\"name\":\"Scene 1\",\"media_ids\":[],\"grid_cols\":8,\"grid_rows\":4}],"
                         "\"active_scene_id\":\"" + id + "\",\"api_port\":7878}\n");
}

TEST(RuzeInvoke, DataOptionEditsAndErrors) {
    ruze::test::DataFolder data;
    ::unsetenv("LOCALAPPDATA");
    ToolRun added = run_tool(data.path(), {"--data", data.path(), "add_scene", R"({"name":"Live"})"});
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_NE(added.out.find("\"name\":\"Live\""), std::string::npos);
    // The reply is compact but the state file has a space after the colon, hence the different
    // search text.
    EXPECT_NE(slurp(data.state_file()).find("\"name\": \"Live\""), std::string::npos);

    ToolRun missing = run_tool(data.path(), {"--data", data.path(), "set_active_scene", R"({"id":"nope"})"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    // Log lines of the start (another test's link ring still live, say) may come before or after it.
    EXPECT_TRUE(missing.err.find("\nscene not found\n") != std::string::npos || missing.err.rfind("scene not found\n", 0) == 0)
        << missing.err;

    ToolRun unknown = run_tool(data.path(), {"--data", data.path(), "take_screenshot"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("Command take_screenshot not found\n"), std::string::npos) << unknown.err;

    ToolRun waited = run_tool(data.path(), {"--data", data.path(), "--wait-jobs", "get_all_tags"});
    EXPECT_EQ(waited.status, 0);
    EXPECT_EQ(waited.out, "[]\n");
}

TEST(RuzeInvoke, ARefusedStartSaysWhyOnStandardErrorAndInTheLog) {
    ruze::test::DataFolder data;
    std::filesystem::create_directories(data.path() + "/dorv-ruze");
    // The entry has an id but no name, so loading stops at that field. The temporary stream closes
    // at the end of this statement, before the child starts.
    std::ofstream(data.state_file()) << R"({"media":[{"id":"x"}],"scenes":[]})";
    ToolRun r = run_tool(data.path(), {"get_full_state", "{}"});
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "");
    const std::string why = "load state: parsing " + data.state_file() + ": missing field `name`";
    const std::size_t at = r.err.find("panic: panicked at ");
    ASSERT_NE(at, std::string::npos) << r.err;
    // Searching from the panic line onwards ties the reason to that panic: its first line ends in
    // a colon and the reason starts the next.
    EXPECT_NE(r.err.find(":\n" + why, at), std::string::npos) << r.err;
    const std::string log = slurp(data.path() + "/dorv-ruze/dorv-ruze.log");
    EXPECT_NE(log.find("[ERROR] panic: panicked at "), std::string::npos) << log;
    EXPECT_NE(log.find(":\n" + why), std::string::npos) << log;
}

}  // namespace
