// A volume drag through the real dispatcher: every change reaches the live table at once, the
// library saves are coalesced (at most one per 250 ms on an injected clock, the last value always
// saved, also at exit and after it), a volume reaches the volumes file within that window while
// the library's save is held, and a Stop sent while a save is under way is taken without waiting
// for it.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "command_fixture.h"
#include "commands/frame.h"
#include "core/coalesced_saves.h"
#include "qzm_sender/qzm_command.h"

namespace ruze::test {
namespace {

using namespace std::chrono_literals;

class LiveSaves : public CommandFixture {
protected:
    LiveSaves() {
        model::MediaItem item;
        item.id = "clip";
        mem().media.push_back(item);
        app.clip_volumes = std::make_shared<core::ClipVolumes>();
    }
    std::string volume(double v) { return R"({"id":"clip","vol":)" + std::to_string(v) + "}"; }
    // The value a call of volume(v) carries.
    static double sent(double v) { return std::stod(std::to_string(v)); }
    double live() {
        std::lock_guard lock(app.clip_volumes->mutex);
        return app.clip_volumes->value["clip"];
    }
};

TEST_F(LiveSaves, TwoHundredVolumeChangesInTwoSecondsMakeAtMostNineSavesTheLastWithTheFinalValue) {
    using TP = core::CoalescedSaves::TimePoint;
    const TP t0 = TP{} + 1h;
    TP now = t0;
    std::vector<double> saved;  // what the state file holds after each save
    app.library_saves = std::make_shared<core::CoalescedSaves>(
        [&] {
            ASSERT_TRUE(core::save_library(*app.library).ok());
            saved.push_back(stored().media.at(0).volume_scale);
        },
        250ms, [&] { return now; });
    double last = 0;
    for (int i = 0; i < 200; ++i) {
        now = t0 + i * 10ms;
        last = 0.7 * (i + 1) / 200.0;
        ok("set_clip_volume", volume(last));
        ASSERT_EQ(live(), sent(last));  // the outputs hear it at once
        app.library_saves->pump();
    }
    now = t0 + 2s;
    app.library_saves->pump();
    EXPECT_LE(saved.size(), 9u);
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.back(), sent(last));
    EXPECT_EQ(saved.front(), sent(0.7 / 200.0));  // the first change is saved at once

    // A change right before exit is saved at exit.
    now += 10ms;
    ok("set_clip_volume", volume(0.125));
    app.library_saves->stop();
    EXPECT_EQ(saved.back(), 0.125);
    // A command that ends after the shutdown's save is saved at once.
    ok("set_clip_volume", volume(0.25));
    EXPECT_EQ(saved.back(), 0.25);
}

std::shared_future<void> g_held_save;
std::atomic<int> g_saves_started{0};

// Every save stops after its file is written and flushed, before the rename, until the promise
// answered is set.
std::promise<void> hold_saves_before_rename() {
    std::promise<void> release;
    g_held_save = release.get_future().share();
    g_saves_started = 0;
    model::set_save_hook_before_rename([] {
        ++g_saves_started;
        g_held_save.wait();
    });
    return release;
}

TEST_F(LiveSaves, AStopDuringAVolumeDragIsTakenWhileASaveIsUnderWay) {
    std::promise<void> release = hold_saves_before_rename();
    auto queue = std::make_shared<qzm_sender::QzmCommandChannel>();
    app.qzm_audio.commands = queue;
    app.library_saves = std::make_shared<core::CoalescedSaves>([this] {
        EXPECT_TRUE(core::save_library(*app.library).ok());
    });

    ok("set_clip_volume", volume(0.5));
    for (int i = 0; i < 2000 && g_saves_started.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(g_saves_started.load(), 1) << "the first save did not start";

    // The save is held: the drag goes on, and the Stop is answered and queued for the sender.
    for (int i = 0; i < 200; ++i) ok("set_clip_volume", volume(0.25 + i / 1000.0));
    ok("stop_audio", "{}");
    auto taken = queue->try_receive();
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(std::holds_alternative<qzm_sender::QzmCommand::Stop>(taken->message));
    EXPECT_EQ(g_saves_started.load(), 1);
    EXPECT_EQ(live(), sent(0.25 + 199 / 1000.0));

    release.set_value();
    app.library_saves->stop();
    model::set_save_hook_before_rename(nullptr);
    EXPECT_EQ(stored().media.at(0).volume_scale, sent(0.25 + 199 / 1000.0));
}

// The library's save is held on disk (as a 0.5 s save at 50,000 clips would be, or longer): the
// volumes file still takes the drag's volumes at most kVolumeFileInterval apart on the injected clock, a
// start-up from what is on disk then has the newest one written, and once the library's save is
// on disk the volumes file goes.
TEST_F(LiveSaves, VolumesReachTheirFileWithinTheWindowWhileTheLibrarySaveIsHeld) {
    std::promise<void> release = hold_saves_before_rename();
    app.library_saves = std::make_shared<core::CoalescedSaves>([this] {
        EXPECT_TRUE(core::save_library(*app.library).ok());
    });
    using TP = core::CoalescedSaves::TimePoint;
    const TP t0 = TP{} + 1h;
    TP now = t0;
    int writes = 0;
    app.volume_saves = std::make_shared<core::CoalescedSaves>(
        [&] {
            ++writes;
            EXPECT_TRUE(core::write_logged_volumes(*app.library).ok());
        },
        core::kVolumeFileInterval, [&] { return now; });
    auto on_disk = [] {
        platform::Result<model::ClipVolumeList> read = model::read_volumes_file();
        EXPECT_TRUE(read.ok());
        return read.ok() ? read.value() : model::ClipVolumeList{};
    };

    ok("set_clip_volume", volume(0.5));
    app.volume_saves->pump();
    EXPECT_EQ(on_disk(), (model::ClipVolumeList{{"clip", 0.5}}));  // the first at once
    int i = 1;
    for (; i * 10ms < core::kVolumeFileInterval; ++i) {
        now = t0 + i * 10ms;
        ok("set_clip_volume", volume(0.25 + i / 100.0));
        app.volume_saves->pump();
    }
    EXPECT_EQ(writes, 1);
    now = t0 + core::kVolumeFileInterval;
    app.volume_saves->pump();
    EXPECT_EQ(writes, 2);
    const double last = sent(0.25 + (i - 1) / 100.0);
    EXPECT_EQ(on_disk(), (model::ClipVolumeList{{"clip", last}}));
    // The library's first save is held: its worker may reach the hold only now on a busy machine.
    for (int n = 0; n < 2000 && g_saves_started.load() == 0; ++n) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(g_saves_started.load(), 1);
    EXPECT_FALSE(state_file_exists());

    // A start-up from the disk as it is now.
    core::Library restarted;
    restarted.state = mem();
    model::find_media(restarted.state, "clip")->volume_scale = 1.0;
    core::apply_volumes_file(restarted);
    EXPECT_EQ(model::find_media(restarted.state, "clip")->volume_scale, last);

    release.set_value();
    app.library_saves->stop();
    app.volume_saves->stop();
    model::set_save_hook_before_rename(nullptr);
    EXPECT_EQ(stored().media.at(0).volume_scale, last);
    EXPECT_TRUE(on_disk().empty());
    EXPECT_FALSE(std::filesystem::exists(model::volumes_file_path()));
}

}  // namespace
}  // namespace ruze::test
