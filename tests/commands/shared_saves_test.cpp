// Edits that come while a save is under way share the save after it, through the real
// dispatcher and the real state file: each is answered once a save holding it is on disk (or
// with the failed save's text), the last change sent wins in memory and in the file, also when
// the calls of one field run out of order, the file after quit holds every answered edit, and a
// process killed right after its answers loses none of them, though its library save hangs.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "../shell/gui_tests/small_app_state.h"
#include "command_fixture.h"
#include "core/coalesced_saves.h"
#include "shell/dispatcher.h"
#include "shell/shutdown.h"
#include "shell/startup.h"

extern char** environ;

namespace ruze::test {
namespace {

using namespace std::chrono_literals;

// Every save stops after its file is written and flushed, before the rename, until released.
std::shared_future<void> g_release;
std::atomic<int> g_saves_held{0};

class SharedSaves : public CommandFixture {
protected:
    SharedSaves() {
        released_ = true;
        for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
            model::MediaItem item;
            item.id = id;
            item.name = id;
            mem().media.push_back(item);
        }
        app.clip_volumes = std::make_shared<core::ClipVolumes>();
    }
    ~SharedSaves() override {
        if (!released_) release();
        if (app.library_saves) app.library_saves->stop();
        model::set_save_hook_before_rename(nullptr);
    }
    void hold_saves() {
        released_ = false;
        g_release = release_.get_future().share();
        g_saves_held = 0;
        model::set_save_hook_before_rename([] {
            ++g_saves_held;
            g_release.wait();
        });
    }
    void release() {
        released_ = true;
        release_.set_value();
    }
    std::size_t save_waiters() {
        std::lock_guard lock(app.library->save_mutex);
        return app.library->save_waiters;
    }
    std::uint64_t saves_made() {
        std::lock_guard lock(app.library->save_mutex);
        return app.library->saves_made;
    }
    static bool wait_for(const std::function<bool()>& done) {
        for (int i = 0; i < 12000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }
    static bool answered(const SentCall& c) { return c.answer.wait_for(0s) == std::future_status::ready; }

    std::promise<void> release_;
    bool released_ = false;
};

std::string rename(const std::string& id, const std::string& name) {
    return R"({"id":")" + id + R"(","name":")" + name + "\"}";
}

// The first edit's save is held on disk; the edits sent meanwhile (names of five clips, a marker
// and a volume from the drag's worker) all wait for the one save after it, and nothing is
// answered before its own save is written.
TEST_F(SharedSaves, EditsSentDuringASaveShareTheNextOneAndAnswerOnceItIsOnDisk) {
    app.library_saves = std::make_shared<core::CoalescedSaves>([this] {
        EXPECT_TRUE(core::save_library(*app.library).ok());
    });
    hold_saves();
    const std::uint64_t before = saves_made();
    std::vector<SentCall> calls;
    calls.push_back(send_call(app, host, "rename_media", rename("b", "held")));
    ASSERT_TRUE(wait_for([] { return g_saves_held.load() == 1; }));

    // Fewer than the command pool's threads (8 at least), so that all of them wait at once.
    for (const char* id : {"a", "e", "f", "g", "h"}) calls.push_back(send_call(app, host, "rename_media", rename(id, std::string("n") + id)));
    calls.push_back(send_call(app, host, "set_in_marker", R"({"id":"c","secs":2.5})"));
    const Answer volume = invoke(app, host, "set_clip_volume", R"({"id":"d","vol":0.25})");
    EXPECT_TRUE(volume.ok) << volume.json;  // answered at once; its save is the worker's
    ASSERT_TRUE(wait_for([&] { return save_waiters() == calls.size() + 1; })) << save_waiters();
    for (const SentCall& c : calls) EXPECT_FALSE(answered(c));

    release();
    for (const SentCall& c : calls) {
        ASSERT_EQ(c.answer.wait_for(120s), std::future_status::ready);
        EXPECT_TRUE(c.answer.get().first) << c.answer.get().second;
    }
    EXPECT_EQ(saves_made() - before, 2u);  // the held one, and one for everything sent during it
    EXPECT_EQ(g_saves_held.load(), 2);

    const model::State file = stored();
    for (const char* id : {"a", "e", "f", "g", "h"})
        EXPECT_EQ(model::find_media(file, id)->name, std::string("n") + id);
    EXPECT_EQ(model::find_media(file, "b")->name, "held");
    EXPECT_EQ(model::find_media(file, "c")->in_marker_secs, 2.5);
    EXPECT_EQ(model::find_media(file, "d")->volume_scale, 0.25);
}

// Six names of one clip sent while a save is held run on the pool in any order: whichever runs,
// the last one sent is the name in memory and in the file, and none of them (the overtaken ones
// too) is answered before the file holds that last name.
TEST_F(SharedSaves, TheLastNameSentWinsAndNoCallOfItIsAnsweredBeforeItIsOnDisk) {
    hold_saves();
    std::vector<SentCall> calls;
    calls.push_back(send_call(app, host, "rename_media", rename("b", "held")));
    ASSERT_TRUE(wait_for([] { return g_saves_held.load() == 1; }));

    struct Seen {
        std::mutex mu;
        std::vector<std::string> names;  // the file's name of "a" at each answer
    };
    auto seen = std::make_shared<Seen>();
    const std::string file = data.state_file();
    std::atomic<int> answered_ok{0};
    for (int i = 1; i <= 6; ++i) {
        ASSERT_TRUE(shell::invoke_handler(app, host, "rename_media", rename("a", "n" + std::to_string(i)),
                                          [seen, file, &answered_ok](bool ok, std::string) {
                                              std::ifstream in(file);
                                              std::stringstream text;
                                              text << in.rdbuf();
                                              auto st = model::deserialize_state(text.str());
                                              std::lock_guard lock(seen->mu);
                                              seen->names.push_back(st.ok() ? model::find_media(st.value(), "a")->name : "?");
                                              if (ok) ++answered_ok;
                                          }));
    }
    ASSERT_TRUE(wait_for([&] { return save_waiters() == 7; })) << save_waiters();
    {
        std::lock_guard lock(seen->mu);
        EXPECT_TRUE(seen->names.empty());
    }
    release();
    ASSERT_TRUE(wait_for([&] { return answered_ok.load() == 6; }));
    EXPECT_EQ(mem().media[0].name, "n6");
    EXPECT_EQ(model::find_media(stored(), "a")->name, "n6");
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->names, std::vector<std::string>(6, "n6"));
    ASSERT_EQ(calls[0].answer.wait_for(120s), std::future_status::ready);
}

// The whole application: four callers edit names of their own clips one after the other while a
// fifth sends the same clip's name without waiting and a volume drag runs; after the quit the
// file holds the last of each, and no volumes file is left.
TEST(SharedSavesApp, TheFileAfterQuitHoldsTheLastOfEveryAnsweredEdit) {
    DataFolder folder;
    model::State st;
    st.settings = save_small_app_state("ruze-saves-test-" + std::to_string(::getpid()));
    for (const char* id : {"a", "b", "c", "d", "e"}) {
        model::MediaItem item;
        item.id = id;
        item.name = id;
        st.media.push_back(item);
    }
    ASSERT_TRUE(model::save_state(st).ok());
    shell::HeadlessHost host{nullptr};
    std::shared_ptr<core::AppState> app = shell::setup_app(host);

    constexpr int kEdits = 15;
    std::vector<std::thread> callers;
    for (const char* id : {"a", "b", "c", "d"}) {
        callers.emplace_back([&, id] {
            for (int n = 1; n <= kEdits; ++n) {
                const Answer a = invoke(*app, host, "rename_media", rename(id, std::string(id) + std::to_string(n)));
                EXPECT_TRUE(a.ok) << a.json;
            }
        });
    }
    std::vector<SentCall> unwaited;
    for (int n = 1; n <= kEdits; ++n) {
        unwaited.push_back(send_call(*app, host, "rename_media", rename("e", "e" + std::to_string(n))));
        const Answer v = invoke(*app, host, "set_clip_volume", R"({"id":"e","vol":)" + std::to_string(n / 100.0) + "}");
        EXPECT_TRUE(v.ok) << v.json;
    }
    for (auto& t : callers) t.join();
    for (const SentCall& c : unwaited) {
        ASSERT_EQ(c.answer.wait_for(120s), std::future_status::ready);
        EXPECT_TRUE(c.answer.get().first) << c.answer.get().second;
    }
    EXPECT_EQ(shell::shutdown_app(*app), std::vector<std::string>{});
    end_app(app);

    platform::Result<model::State> file = model::load_state();
    ASSERT_TRUE(file.ok()) << file.error().full();
    for (const char* id : {"a", "b", "c", "d", "e"})
        EXPECT_EQ(model::find_media(file.value(), id)->name, std::string(id) + std::to_string(kEdits));
    EXPECT_EQ(model::find_media(file.value(), "e")->volume_scale, std::stod(std::to_string(kEdits / 100.0)));
    EXPECT_FALSE(std::filesystem::exists(model::volumes_file_path()));
}

// A shared save that fails answers every one of its callers with its text; the edits stay in
// memory and the next save that works writes them all.
TEST_F(SharedSaves, AFailedSharedSaveAnswersEachOfItsCallersWithItsText) {
    hold_saves();
    std::vector<SentCall> calls;
    calls.push_back(send_call(app, host, "rename_media", rename("a", "first")));
    ASSERT_TRUE(wait_for([] { return g_saves_held.load() == 1; }));
    for (const char* id : {"b", "c", "d"}) calls.push_back(send_call(app, host, "rename_media", rename(id, "x")));
    ASSERT_TRUE(wait_for([&] { return save_waiters() == calls.size(); }));
    const std::string failure = break_saves();  // the held save cannot rename over a folder either
    release();
    for (const SentCall& c : calls) {
        ASSERT_EQ(c.answer.wait_for(120s), std::future_status::ready);
        EXPECT_FALSE(c.answer.get().first);
        EXPECT_NE(c.answer.get().second.find(failure), std::string::npos) << c.answer.get().second;
    }
    mend_saves();
    ok("set_in_marker", R"({"id":"a","secs":1.0})");
    const model::State file = stored();
    EXPECT_EQ(model::find_media(file, "a")->name, "first");
    for (const char* id : {"b", "c", "d"}) EXPECT_EQ(model::find_media(file, id)->name, "x");
}

// Run in a child of its own by the test below, never on its own: an edit is answered; then every
// library save hangs before its file is renamed into place (as a long save under load would),
// a volume is answered and its worker writes the volumes file; the child says so on its standard
// output and waits to be killed.
TEST_F(SharedSaves, DISABLED_ChildAnswersAnEditAndAVolumeThenWaits) {
    app.library_saves = std::make_shared<core::CoalescedSaves>([this] { (void)core::save_library(*app.library); });
    app.volume_saves = std::make_shared<core::CoalescedSaves>([this] { (void)core::write_logged_volumes(*app.library); });
    ok("rename_media", rename("a", "renamed"));
    model::set_save_hook_before_rename([] {
        for (;;) ::pause();
    });
    ok("set_clip_volume", R"({"id":"d","vol":0.375})");
    ASSERT_TRUE(wait_for([] {
        platform::Result<model::ClipVolumeList> v = model::read_volumes_file();
        return v.ok() && v.value() == model::ClipVolumeList{{"d", 0.375}};
    }));
    std::printf("%s\n", data.path().c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}

TEST_F(SharedSaves, AKillRightAfterTheAnswersLosesNeitherTheEditNorTheVolume) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string filter = "--gtest_filter=SharedSaves.DISABLED_ChildAnswersAnEditAndAVolumeThenWaits";
    std::string also = "--gtest_also_run_disabled_tests";
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), also.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // gtest's own lines come first; the child's folder is the line that names one.
    std::string folder;
    FILE* in = ::fdopen(out[0], "r");
    char line[4096];
    while (folder.empty() && std::fgets(line, sizeof line, in)) {
        std::string l(line);
        if (l.rfind("/tmp/ruze-shell-test-", 0) == 0) folder = l.substr(0, l.find('\n'));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::fclose(in);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_FALSE(folder.empty()) << "the child did not answer";

    // A start-up from the child's files.
    std::filesystem::remove_all(data.path() + "/dorv-ruze");
    std::filesystem::copy(folder + "/dorv-ruze", data.path() + "/dorv-ruze", std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(folder);
    platform::Result<model::State> loaded = model::load_state();
    ASSERT_TRUE(loaded.ok()) << loaded.error().full();
    core::Library restarted;
    restarted.state = std::move(loaded.value());
    EXPECT_EQ(model::find_media(restarted.state, "d")->volume_scale, 1.0);  // the library's save hung
    core::apply_volumes_file(restarted);
    EXPECT_EQ(model::find_media(restarted.state, "a")->name, "renamed");
    EXPECT_EQ(model::find_media(restarted.state, "d")->volume_scale, 0.375);
}

}  // namespace
}  // namespace ruze::test
