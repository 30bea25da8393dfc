// The approval commands as the dispatcher calls them, and the server's start with its port taken.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/log.h"
#include "remote/api_server.h"
#include "remote/client_access.h"
#include "remote/remote_commands.h"
#include "remote_test_util.h"

namespace ruze::test {
namespace {

namespace fs = std::filesystem;

// Calls the approval commands directly, without HTTP, and checks their JSON text, the saved access
// list and what the operator is told. An address becomes pending when check_client_access meets
// it, and approving or denying it takes it off the list. The temporary folder serves as the data
// folder, so the list is written below it. The last test starts a server on a port that another
// one holds and reads the outcome from the log and the host's events.
class RemoteCommands : public ::testing::Test {
protected:
    void SetUp() override {
        app.client_access = std::make_shared<core::Locked<core::ClientAccess>>();
    }
    // Must come before dir_, which refers to its path, and before any command that looks up the
    // data folder.
    TempDir data{true};
    const std::string& dir_ = data.path();
    core::AppState app;
    RecordingHost host;
};

TEST_F(RemoteCommands, ListApproveDeny) {
    remote::check_client_access(*app.client_access, *remote::parse_ip("10.0.0.7"));
    remote::check_client_access(*app.client_access, *remote::parse_ip("10.0.0.8"));
    EXPECT_EQ(remote::list_pending_clients(app, host).text, R"(["10.0.0.7","10.0.0.8"])");

    auto ok = remote::approve_client(app, host, "10.0.0.7");
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.text, "null");
    // The approval itself writes the list, creating the folder on the way, since the temporary
    // folder began empty.
    EXPECT_TRUE(fs::exists(dir_ + "/dorv-ruze/dorv-ruze-acl.json"));
    EXPECT_EQ(remote::deny_client(app, host, "10.0.0.8").text, "null");
    EXPECT_EQ(remote::list_pending_clients(app, host).text, "[]");

    // An address with a port is refused, and so is one with a leading space. The message repeats
    // the input unchanged, which explains the two spaces in the next expected text.
    auto bad = remote::approve_client(app, host, "10.0.0.7:80");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.text, "invalid IP: 10.0.0.7:80");
    EXPECT_EQ(remote::deny_client(app, host, " 1.2.3.4").text, "invalid IP:  1.2.3.4");
    // Neither the saved decisions nor the refused input raise a notification.
    EXPECT_TRUE(host.events().empty());

    // A write that fails still answers null, and the operator hears of it.
    fs::create_directory(dir_ + "/dorv-ruze/dorv-ruze-acl.json.tmp");
    // A directory now stands where the temporary file would be opened, so the list cannot be
    // written.
    auto kept = remote::approve_client(app, host, "10.0.0.9");
    EXPECT_EQ(kept.text, "null");
    auto events = host.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "dorv-notify");
    EXPECT_NE(events[0].second.find("\"severity\":\"error\""), std::string::npos);
    EXPECT_NE(events[0].second.find("10.0.0.9"), std::string::npos);
}

TEST_F(RemoteCommands, APortInUseIsLoggedAndToldAndNothingElseFails) {
    const std::string log_path = dir_ + "/test.log";
    // An empty string means the file was opened. It must be open before the failing start, whose
    // message is read back from it.
    ASSERT_EQ(platform::log::open_file(log_path), "");
    ApiFixture taken;  // holds a port
    remote::ApiState api;
    api.app = &host;
    api.state = std::make_shared<core::Library>();
    // A failed start gives a null server instead of an exception, so the caller can carry on
    // without the API.
    EXPECT_EQ(remote::run_api_server(api, taken.port()), nullptr);
    std::ifstream in(log_path);
    std::stringstream s;
    s << in.rdbuf();
    // The reason once, not "Address already in use: Address already in use".
    const std::string port = std::to_string(taken.port());
    // The line break right after the reason proves that the reason is not repeated. In the event
    // below, the closing quote does the same.
    EXPECT_NE(s.str().find("[ERROR] bind API listener on port " + port + ": Address already in use\n"),
              std::string::npos)
        << s.str();
    auto events = host.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "dorv-notify");
    EXPECT_NE(events[0].second.find("could not start on port " + port + ": Address already in use\""),
              std::string::npos)
        << events[0].second;
    // The port that was free still answers its own server.
    EXPECT_EQ(get(taken.port(), "/list/scene").status, 200);
}

}  // namespace
}  // namespace ruze::test
