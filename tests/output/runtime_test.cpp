// Finding and starting the NDI runtime, against the stand-in runtime: where it is looked for,
// initialise and create failing, reference counting, the source name rules, and what the
// output reports when it can't start. The missing runtime comes first: once a runtime library
// is loaded the process keeps it.
#include "ndi_test_support.h"
#include "output/ndi_command.h"
#include "output/ndi_worker.h"
#include "output/ndi_start.h"
#include "platform/ndi_runtime.h"

namespace ruze::output {
namespace {

using namespace testing;

// Drives the runtime loader, the sender and the output's start-up through environment variables
// that choose the library folder and force failures, then checks the returned errors, the stderr
// text and the calls the library logged. The suite shares one temp folder and one call log. A test
// sets its variables before the call that reads them, and clears the log wherever its counts must
// start from zero.
class RuntimeTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        dir = unique_temp_dir("output-runtime");
        log_path = use_test_runtime(dir);
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }

protected:
    // Tests leave these variables changed, so each one starts again from a working version 6
    // folder, no version 5 folder and no forced failure.
    void SetUp() override {
        ::setenv("NDI_RUNTIME_DIR_V6", RUZE_NDI_TEST_RUNTIME_DIR, 1);
        ::unsetenv("NDI_RUNTIME_DIR_V5");
        ::unsetenv("NDI_TEST_RUNTIME_FAIL");
        log.clear();
    }
    // Returns what opening a 64x36 sender printed. The capture ends before the sender is released,
    // so output from its shutdown can't get into the text; a failed open has no value to reset.
    std::string open_stderr(const std::string& name) {
        ::testing::internal::CaptureStderr();
        auto s = open_ndi_sender(name, 64, 36);
        std::string err = ::testing::internal::GetCapturedStderr();
        if (s) s.value().reset();
        return err;
    }
    model::Settings settings(bool enabled) {
        model::Settings s;
        s.announce_name = "Ruze Test";
        s.output_width = 64;
        s.output_height = 36;
        s.ndi_enabled = enabled;
        return s;
    }

    // Static because SetUpTestSuite fills them before any fixture object exists; log is built anew
    // for each test, by which time log_path is set.
    static inline fs::path dir, log_path;
    CallLog log{log_path};
    RecordingHost host;
};

TEST_F(RuntimeTest, AMissingRuntimeIsOneClearFailureAndTheOutputStaysDown) {
    const fs::path empty = dir / "empty";
    fs::create_directories(empty);
    ::setenv("NDI_RUNTIME_DIR_V6", empty.c_str(), 1);
    // The version 6 folder is empty and version 5 is unset, so a path found here comes from the
    // machine itself, and the checks below would then meet a real library instead of a failure.
    ASSERT_FALSE(platform::ndi_shim_runtime_path()) << "a libndi on the loader path";
    auto rt = platform::NdiRuntime::acquire();
    ASSERT_FALSE(rt.ok());
    EXPECT_EQ(rt.error().message, "Failed to initialize the NDI runtime");
    EXPECT_NE(rt.error().full().find("NDI runtime not found"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so 0 means the line begins
    // with this text; the detail after it is left open.
    EXPECT_EQ(open_stderr("Ruze Test").rfind("[NDI] SDK not available: Failed to initialize the NDI runtime: ", 0), 0u);

    // Start-up with NDI on: no source, the reason kept for the operator, orders still accepted.
    auto ndi = start_ndi_output(host, settings(true), nullptr);
    ASSERT_TRUE(ndi.state);
    EXPECT_FALSE(ndi.state->available());
    ASSERT_TRUE(ndi.state->failure());
    EXPECT_NE(ndi.state->failure()->find("NDI runtime not found"), std::string::npos);
    for (int i = 0; i < 20; ++i) send_ndi_command(ndi, NdiCommand{NdiCommand::Stop{}});  // never waits
}

TEST_F(RuntimeTest, TheRuntimeIsFoundInItsFolderVersionSixFirst) {
    const fs::path v5 = dir / "v5";
    fs::create_directories(v5);
    // The same library under the version 5 file name, so the returned path alone tells which
    // folder won.
    fs::copy_file(fs::path(RUZE_NDI_TEST_RUNTIME_DIR) / "libndi.so.6", v5 / "libndi.so.5",
                  fs::copy_options::overwrite_existing);
    ::setenv("NDI_RUNTIME_DIR_V5", v5.c_str(), 1);
    // Both folders hold a library at this point, so this checks the preference; the next lookup,
    // with a version 6 folder that doesn't exist, checks the fallback.
    EXPECT_EQ(platform::ndi_shim_runtime_path(), std::string(RUZE_NDI_TEST_RUNTIME_DIR) + "/libndi.so.6");
    ::setenv("NDI_RUNTIME_DIR_V6", (dir / "nothing-here").c_str(), 1);
    EXPECT_EQ(platform::ndi_shim_runtime_path(), (v5 / "libndi.so.5").string());
}

TEST_F(RuntimeTest, InitialiseFailingIsRetriedAndTheLastReleaseDestroys) {
    ::setenv("NDI_TEST_RUNTIME_FAIL", "initialize", 1);
    auto failed = platform::NdiRuntime::acquire();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().full(), "Failed to initialize the NDI runtime: NDIlib_initialize failed");
    EXPECT_EQ(open_stderr("Ruze Test"),
              "[NDI] SDK not available: Failed to initialize the NDI runtime: NDIlib_initialize failed\n");
    ::unsetenv("NDI_TEST_RUNTIME_FAIL");
    {
        auto a = platform::NdiRuntime::acquire();
        auto b = platform::NdiRuntime::acquire();
        ASSERT_TRUE(a.ok() && b.ok());
        // Two references are held and one is dropped. The runtime must stay up for b, so no
        // destroy may be logged before the scope ends.
        a.value().reset();
        EXPECT_EQ(count_call(log.all(), "destroy"), 0u);
    }
    // Read once the scope has closed, when b's release has dropped the last reference.
    auto calls = log.all();
    // The direct acquire and the one inside open_stderr were each refused, so a failure isn't
    // remembered and the next caller tries again.
    EXPECT_EQ(count_call(calls, "initialize"), 3u);  // two refused, one that served both references
    EXPECT_EQ(count_call(calls, "destroy"), 1u);
}

// Each case initialises the runtime and fails after that, so each must log exactly one initialize
// and one matching destroy; a missing destroy would mean the failed open kept its reference.
TEST_F(RuntimeTest, SenderCreationFailuresReleaseTheRuntime) {
    struct Case {
        std::string name;
        const char* fail;
        std::string line;
    };
    // The last name is built with its length, 5, because a plain literal would end at the nul. The
    // nul is at index 3, the position the message gives, and the printed name stops there.
    const Case cases[] = {
        {"Ruze Test", "create",
         "[NDI] Failed to create sender 'Ruze Test': Failed to initialize the NDI runtime: Failed to create NDI send instance\n"},
        {" \t ", nullptr,
         "[NDI] Failed to create sender ' \t ': Invalid configuration: Sender name cannot be empty or contain only whitespace\n"},
        {"", nullptr,
         "[NDI] Failed to create sender '': Invalid configuration: Sender name cannot be empty or contain only whitespace\n"},
        {std::string("Ruz\0e", 5), nullptr,
         std::string("[NDI] Failed to create sender 'Ruz") + "': Invalid CString: nul byte found in provided data at position: 3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        log.clear();
        if (c.fail) ::setenv("NDI_TEST_RUNTIME_FAIL", c.fail, 1);
        else ::unsetenv("NDI_TEST_RUNTIME_FAIL");
        EXPECT_EQ(open_stderr(c.name), c.line);
        auto calls = log.all();
        EXPECT_EQ(count_call(calls, "initialize"), 1u);
        EXPECT_EQ(count_call(calls, "destroy"), 1u);
    }
}

TEST_F(RuntimeTest, TheSourceKeepsItsNameAsConfiguredAndReportsItselfUp) {
    // The blank check must not trim: the spaces around the name reach both the printed line and
    // the runtime's create call.
    EXPECT_EQ(open_stderr(" Studio A "), "[NDI] Source ' Studio A ' active at 64x36\n");
    auto created = log.of("send_create");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["name"], " Studio A ");

    log.clear();
    {
        auto ndi = start_ndi_output(host, settings(true), nullptr);
        EXPECT_TRUE(ndi.state->available());
        EXPECT_FALSE(ndi.state->failure());
        // Waiting for three pictures makes sure the worker is really sending before its handle is
        // dropped.
        ASSERT_TRUE(log.wait_for([](auto& c) { return count_call(c, "video") >= 3; }));
    }  // the last handle goes: the worker shuts the source down
    auto calls = log.all();
    // The log is read straight after the scope ends, so dropping the handle has to wait until the
    // worker has released the runtime.
    EXPECT_EQ(calls.back()["call"], "destroy");
    EXPECT_EQ(count_call(calls, "send_destroy"), 1u);

    ::setenv("NDI_TEST_RUNTIME_FAIL", "create", 1);
    auto broken = start_ndi_output(host, settings(true), nullptr);
    EXPECT_FALSE(broken.state->available());
    // The state keeps the bare error, without the prefix and source name that open_ndi_sender
    // prints.
    EXPECT_EQ(broken.state->failure(), "Failed to initialize the NDI runtime: Failed to create NDI send instance");

    // Switched off: the drain takes every order, nothing reaches the runtime.
    log.clear();
    auto off = start_ndi_output(host, settings(false), nullptr);
    EXPECT_FALSE(off.state->available());
    // Switched off is not a failure: the source is unavailable, but unlike the broken start there
    // is no reason to show.
    EXPECT_FALSE(off.state->failure());
    for (int i = 0; i < 50; ++i) send_ndi_command(off, NdiCommand{NdiCommand::Pause{}});
    EXPECT_TRUE(log.all().empty());
}

}  // namespace
}  // namespace ruze::output
