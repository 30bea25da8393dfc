// The fire, pause, stop and live-end commands: what they queue for the NDI worker and both link
// senders, the re-fire test, the file they choose, the live volume and loop tables, and the
// titler calls. The channels have no consumer here, so every queued order can be read back.
#include <gtest/gtest.h>

#include "core/integrations.h"
#include "../output/ndi_test_support.h"
#include "output/ndi_command.h"
#include "output/ndi_frames.h"
#include "live/output_commands.h"
#include "qzm_sender/qzm_command.h"

namespace ruze::live {
namespace {

using namespace output::testing;
using qzm_sender::QzmCommand;

// Stands in for the titler integration: a call is stored in the order it arrives and nothing is
// sent, so a test can count the feeds and finals and read their fields. The commands reach it
// through core::install_integrations, not through AppState.
struct TitlerCalls : core::Integrations {
    std::mutex m;
    std::vector<core::TitlerFeed> feeds;
    std::vector<std::pair<std::string, std::string>> finals;
    void start_titler_feed(core::TitlerFeed feed) override {
        std::lock_guard lock(m);
        feeds.push_back(std::move(feed));
    }
    void post_titler_final(std::string url, std::string sender) override {
        std::lock_guard lock(m);
        finals.emplace_back(std::move(url), std::move(sender));
    }
};

// Gives a test a fresh AppState whose shared parts SetUp makes. Nothing reads the queues, so an
// order stays put until ndi_queue or queue takes it out; a test that runs several commands drains
// in between to tell which command queued what.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = unique_temp_dir("output-commands");
        app.library = std::make_shared<core::Library>();
        app.live_settings = std::make_shared<core::SettingsSlot>();
        // The first half of the sender id that the titler calls carry: "Booth" here becomes
        // "Booth/dorv-ruze" in the expectations below.
        app.live_settings->value.announce_name = "Booth";
        app.clip_volumes = std::make_shared<core::ClipVolumes>();
        // Starts out holding no address, which means no titler is known. Tests that expect a feed
        // or a final must set the value first.
        app.titler_url = std::make_shared<core::Locked<std::optional<std::string>>>();
        app.titler_clip = std::make_shared<core::Locked<std::optional<std::string>>>();
        app.play_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
        app.ndi.commands = std::make_shared<output::NdiCommandChannel>();
        app.ndi.loop_flags = std::make_shared<core::LoopFlags>();
        // The two link senders get separate queues, so an order that goes to the wrong one shows
        // up as an unexpected entry there.
        for (auto* q : {&app.qzm_program, &app.qzm_audio}) {
            q->commands = std::make_shared<qzm_sender::QzmCommandChannel>();
            q->loop_flags = std::make_shared<core::LoopFlags>();
        }
        // The integrations live outside app, so TearDown has to take them out again with nullptr,
        // or the next test would still reach this recorder.
        core::install_integrations(titler);
        // The tests compare this path with the one in the queued order; what the file holds does
        // not matter to them, so one byte will do.
        local = (dir / "clip.mp4").string();
        std::ofstream(local) << "x";
    }
    void TearDown() override {
        core::install_integrations(nullptr);
        fs::remove_all(dir);
    }

    // Returns a reference into the library's own list so that a test can set markers and other
    // fields after the item is stored. Use it before the next add: growing the list may move its
    // items. The name "Clip " plus the id is what the titler title and the operator notice are
    // compared with.
    model::MediaItem& add(const std::string& id, model::MediaKind kind, std::optional<double> duration) {
        model::MediaItem m;
        m.id = id;
        m.name = "Clip " + id;
        m.kind = kind;
        m.local_path = local;
        m.duration_secs = duration;
        app.library->state.media.push_back(m);
        return app.library->state.media.back();
    }
    // Leaving out start lets the command pick it (the in marker, else 0), and leaving out force
    // keeps the re-fire test switched on.
    core::CommandResult fire(const std::string& id, std::optional<double> start = std::nullopt,
                             std::optional<bool> force = std::nullopt) {
        return play_to_ndi(app, host, id, start, force);
    }
    // Empties the queue without waiting, so the result holds what was queued since the previous
    // call. Calling it twice in a row gives an empty second result.
    std::vector<output::NdiCommand> ndi_queue() {
        std::vector<output::NdiCommand> out;
        while (auto c = app.ndi.commands->try_receive()) out.push_back(std::move(*c));
        return out;
    }
    static std::vector<QzmCommand> queue(core::QzmHandle& h) {
        std::vector<QzmCommand> out;
        while (auto c = h.commands->try_receive()) out.push_back(std::move(*c));
        return out;
    }
    // Puts the last accepted fire of the clip that long before now.
    void last_fire_ago(const std::string& id, std::chrono::milliseconds ago) {
        std::lock_guard lock(app.refire_throttle.mutex);
        // Moving the stored time back replaces a sleep, so the 300 ms window can be tested at
        // chosen ages. With 250 ms the fire that follows still has about 50 ms in which to count
        // as inside the window.
        app.refire_throttle.value[id] = std::chrono::steady_clock::now() - ago;
    }

    fs::path dir;
    std::string local;
    core::AppState app;
    RecordingHost host;
    std::shared_ptr<TitlerCalls> titler = std::make_shared<TitlerCalls>();
};

// Traces one clip's fields into both orders. With no start given, the in marker 12.5 becomes the
// start and also the point a loop returns to (in_point_secs for NDI, loop_start_secs for the
// link). The out marker 40.0 lies after it and is kept as the end.
TEST_F(CommandsTest, AVideoFireQueuesThePlayForNdiAndTheProgramStream) {
    auto& m = add("v", model::MediaKind::LocalVideo, 60.0);
    m.in_marker_secs = 12.5;
    m.out_marker_secs = 40.0;
    m.fps_num = 30000;
    m.fps_den = 1001;
    m.loop_mode = true;
    m.volume_scale = 0.25;
    {
        std::lock_guard lock(app.ndi.loop_flags->mutex);
        // Set against the clip's own loop_mode of true, so the test can tell the two apart: the
        // order must carry true and the table must end up empty.
        app.ndi.loop_flags->value["v"] = false;  // a live change lasts until the next fire
    }
    ASSERT_TRUE(fire("v").ok);
    auto ndi = ndi_queue();
    ASSERT_EQ(ndi.size(), 1u);
    auto& p = std::get<output::NdiCommand::Play>(ndi[0].message);
    EXPECT_EQ(p.path, local);
    EXPECT_EQ(p.clip_id, "v");
    EXPECT_EQ(p.start_secs, 12.5);
    EXPECT_EQ(p.in_point_secs, 12.5);
    EXPECT_EQ(p.end_secs, 40.0);
    // The rate travels as two whole numbers, so 30000/1001 (about 29.97) is not rounded on the
    // way.
    EXPECT_EQ(p.frame_rate, output::FrameRate(30000, 1001));
    EXPECT_FALSE(p.audio_only);
    EXPECT_TRUE(p.loop_mode);
    EXPECT_TRUE(app.ndi.loop_flags->value.empty());
    EXPECT_EQ(app.clip_volumes->value.at("v"), 0.25);
    auto prog = queue(app.qzm_program);
    ASSERT_EQ(prog.size(), 1u);
    auto& q = std::get<QzmCommand::Play>(prog[0].message);
    EXPECT_EQ(q.start_secs, 12.5);
    EXPECT_EQ(q.loop_start_secs, 12.5);
    EXPECT_EQ(q.frame_rate, (std::pair<std::uint32_t, std::uint32_t>(30000, 1001)));
    EXPECT_FALSE(q.audio_only);
    EXPECT_TRUE(queue(app.qzm_audio).empty());

    // A start given wins over the in point (never clamped); half a frame rate is none.
    m.fps_den.reset();
    // force is needed here: this 60 s clip was accepted a moment ago, so a plain repeat would be
    // dropped and there would be no order to read at index 0.
    ASSERT_TRUE(fire("v", -3.0, true).ok);
    // Taken as a copy because the vector that ndi_queue returns is gone at the end of this
    // statement.
    auto again = std::get<output::NdiCommand::Play>(ndi_queue()[0].message);
    EXPECT_EQ(again.start_secs, -3.0);
    // The given start moves only the beginning of this play; the loop still returns to the in
    // marker.
    EXPECT_EQ(again.in_point_secs, 12.5);
    EXPECT_FALSE(again.frame_rate);
    EXPECT_FALSE(std::get<QzmCommand::Play>(queue(app.qzm_program)[0].message).frame_rate);
}

TEST_F(CommandsTest, AnAudioFireGoesToNdiAndIsMixedIntoTheAudioStream) {
    add("a", model::MediaKind::LocalAudio, 3.0);
    ASSERT_TRUE(fire("a").ok);
    auto ndi = ndi_queue();
    ASSERT_EQ(ndi.size(), 1u);
    EXPECT_TRUE(std::get<output::NdiCommand::Play>(ndi[0].message).audio_only);
    // With neither a start nor an in marker, the play begins at 0.
    EXPECT_EQ(std::get<output::NdiCommand::Play>(ndi[0].message).start_secs, 0.0);
    auto mix = queue(app.qzm_audio);
    ASSERT_EQ(mix.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<QzmCommand::MixClip>(mix[0].message));
    EXPECT_TRUE(queue(app.qzm_program).empty());
}

TEST_F(CommandsTest, RepeatsWithin300msOfTheLastAcceptedFireAreDropped) {
    struct Case {
        const char* id;
        model::MediaKind kind;
        std::optional<double> duration;
        bool held_back;
    };
    // The limits sit between neighbouring rows: video is held back from 5.0 s upwards (4.9 passes)
    // and audio from 20.0 s (19.9 passes). The video of unknown length is not held back.
    const Case cases[] = {
        {"long", model::MediaKind::LocalVideo, 60.0, true},  {"at5", model::MediaKind::LocalVideo, 5.0, true},
        {"short", model::MediaKind::LocalVideo, 4.9, false}, {"unknown", model::MediaKind::LocalVideo, std::nullopt,
                                                              false},
        {"a19", model::MediaKind::LocalAudio, 19.9, false},  {"a20", model::MediaKind::LocalAudio, 20.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        add(c.id, c.kind, c.duration);
        // Both fires report success, dropped or not, so the number of queued orders is the only
        // sign. The ids differ from row to row, so the first fire of a row has no earlier one to
        // be judged against.
        ASSERT_TRUE(fire(c.id).ok);
        ASSERT_TRUE(fire(c.id).ok);
        EXPECT_EQ(ndi_queue().size(), c.held_back ? 1u : 2u);
        queue(app.qzm_program);
        queue(app.qzm_audio);
    }
    // Judged against the last accepted fire; force passes without touching it.
    app.clip_volumes->value.clear();
    last_fire_ago("long", std::chrono::milliseconds(250));
    ASSERT_TRUE(fire("long").ok);
    EXPECT_TRUE(ndi_queue().empty());
    EXPECT_TRUE(app.clip_volumes->value.empty());  // a dropped repeat changes nothing
    // Kept to compare the exact time point: a forced fire that stored its own time would move it
    // on by some 250 ms, and the window would start again.
    const auto before = app.refire_throttle.value.at("long");
    ASSERT_TRUE(fire("long", std::nullopt, true).ok);
    EXPECT_EQ(ndi_queue().size(), 1u);
    EXPECT_EQ(app.refire_throttle.value.at("long"), before);
    // At the edge itself: by the time the command looks, at least 300 ms have gone by, and that
    // counts as outside the window.
    last_fire_ago("long", std::chrono::milliseconds(300));
    ASSERT_TRUE(fire("long").ok);
    EXPECT_EQ(ndi_queue().size(), 1u);
}

TEST_F(CommandsTest, TheFileIsTheProxyWhenItIsThereElseTheLocalFile) {
    // At 2.0 s the clip is below the 5 s limit for video, so the second fire goes through at once
    // without force.
    auto& m = add("v", model::MediaKind::LocalVideo, 2.0);
    const std::string proxy = (dir / "v_proxy.mp4").string();
    m.proxy_path = proxy;
    std::ofstream(proxy) << "p";
    ASSERT_TRUE(fire("v").ok);
    EXPECT_EQ(std::get<output::NdiCommand::Play>(ndi_queue()[0].message).path, proxy);
    // proxy_path stays set in the library while the file goes away, which shows that the choice is
    // made at fire time from what is on disk.
    fs::remove(proxy);
    ASSERT_TRUE(fire("v").ok);
    EXPECT_EQ(std::get<output::NdiCommand::Play>(ndi_queue()[0].message).path, local);

    auto& yt = add("yt", model::MediaKind::YouTube, 100.0);  // download not finished
    yt.local_path.reset();
    // Clears the two plays queued by the fires above, so that the emptiness checked below speaks
    // for the refused fires alone.
    queue(app.qzm_program);
    auto r = fire("yt");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "no local file for this media item");
    // force lifts the re-fire test, not the lookup: an unknown id is still refused.
    EXPECT_EQ(fire("nope", std::nullopt, true).text, "media not found");
    EXPECT_TRUE(ndi_queue().empty());
    EXPECT_TRUE(queue(app.qzm_program).empty());
    // A refusal comes before the volume is written, so a clip that did not play leaves no entry.
    EXPECT_FALSE(app.clip_volumes->value.count("yt"));
}

// Of the three fires only the last gets a feed. The first comes before an address is known, the
// second is exactly 30.0 s and the length must be over 30, and the third is 30.5 s with an address
// set. That one needs force, because the same clip was fired just before.
TEST_F(CommandsTest, LongClipsStartATitlerFeedWhenATitlerIsKnown) {
    auto& m = add("long", model::MediaKind::LocalVideo, 30.5);
    m.out_marker_secs = 25.0;
    add("thirty", model::MediaKind::LocalVideo, 30.0);
    ASSERT_TRUE(fire("long").ok);  // no titler known yet
    app.titler_url->value = "http://10.0.0.9:7000/metadata";
    ASSERT_TRUE(fire("thirty").ok);
    ASSERT_TRUE(fire("long", 5.0, true).ok);
    ASSERT_EQ(titler->feeds.size(), 1u);
    const auto& f = titler->feeds[0];
    EXPECT_EQ(f.titler_url, "http://10.0.0.9:7000/metadata");
    EXPECT_EQ(f.sender_id, "Booth/dorv-ruze");
    EXPECT_EQ(f.title, "Clip long");
    EXPECT_EQ(f.start_secs, 5.0);
    EXPECT_EQ(f.duration_secs, 30.5);
    // Counted to the out marker, not to the end of the file: 25.0 - 5.0 = 20.0, where the full
    // length would give 25.5.
    EXPECT_EQ(f.remaining_secs, 20.0);
    // The two fires without a feed left the counter at 0, so the first feed gets number 1.
    EXPECT_EQ(f.generation, 1u);
    // The feed shares the counter object itself, so a later pause or stop, which raises it, can be
    // seen from the feed.
    EXPECT_EQ(f.play_generation, app.play_generation);
    EXPECT_EQ(app.titler_clip->value, "long");
}

TEST_F(CommandsTest, PauseAndStopReachNdiAndTheProgramStreamAndEndTheTitlerFeed) {
    // Set beforehand, so that finding it empty after the pause proves that the pause cleared it.
    app.titler_clip->value = "long";
    ASSERT_TRUE(pause_ndi(app, host).ok);
    // at(0) throws on an empty queue, so a missing order fails the test instead of reading past
    // the end.
    EXPECT_TRUE(std::holds_alternative<output::NdiCommand::Pause>(ndi_queue().at(0).message));
    EXPECT_TRUE(std::holds_alternative<QzmCommand::Pause>(queue(app.qzm_program).at(0).message));
    EXPECT_FALSE(app.titler_clip->value);
    // The counter goes up on a pause even though no titler is known and no final is posted.
    EXPECT_EQ(app.play_generation->load(), 1u);
    EXPECT_TRUE(titler->finals.empty());  // no titler known

    app.titler_url->value = "http://t/metadata";
    ASSERT_TRUE(stop_video(app, host).ok);
    EXPECT_TRUE(std::holds_alternative<output::NdiCommand::Stop>(ndi_queue().at(0).message));
    EXPECT_TRUE(std::holds_alternative<QzmCommand::Stop>(queue(app.qzm_program).at(0).message));
    EXPECT_TRUE(queue(app.qzm_audio).empty());  // mixed audio clips play on
    EXPECT_EQ(app.play_generation->load(), 2u);
    // One, although there was a pause and a stop: the address was not set yet when the pause ran.
    ASSERT_EQ(titler->finals.size(), 1u);
    EXPECT_EQ(titler->finals[0], (std::pair<std::string, std::string>("http://t/metadata", "Booth/dorv-ruze")));
}

TEST_F(CommandsTest, LiveEndGoesToNdiAndToTheSenderOfTheClipsKind) {
    add("v", model::MediaKind::LocalVideo, 10.0);
    add("a", model::MediaKind::LocalAudio, 10.0);
    // No fire comes first: the command looks the clip up in the library, and its kind decides
    // whether the program or the audio sender gets the order.
    ASSERT_TRUE(set_ndi_end(app, host, "v", 7.5).ok);
    EXPECT_EQ(std::get<output::NdiCommand::SetEnd>(ndi_queue().at(0).message).end_secs, 7.5);
    EXPECT_EQ(std::get<QzmCommand::SetEnd>(queue(app.qzm_program).at(0).message).end_secs, 7.5);
    // Taking the end away is an order too: SetEnd is still queued, with no value in it.
    ASSERT_TRUE(set_ndi_end(app, host, "a", std::nullopt).ok);
    EXPECT_FALSE(std::get<output::NdiCommand::SetEnd>(ndi_queue().at(0).message).end_secs);
    EXPECT_FALSE(std::get<QzmCommand::SetEnd>(queue(app.qzm_audio).at(0).message).end_secs);
    EXPECT_TRUE(queue(app.qzm_program).empty());
    EXPECT_EQ(set_ndi_end(app, host, "nope", 1.0).text, "media not found");
    EXPECT_TRUE(ndi_queue().empty());
}

// An out marker at or before the in marker would play nothing: both outputs get no end (the clip
// plays from its in marker to its file's end) and the fire tells the operator once.
TEST_F(CommandsTest, AnOutMarkerNotAfterTheInMarkerPlaysToTheEndWithOneNotice) {
    struct Case {
        std::optional<double> in, out;
        bool crossed;
    };
    // A missing in marker counts as 0, so an out marker of 0.0 alone is already crossed. 12.04
    // after 12.0 is kept, so a very short stretch of 0.04 s still has its end.
    for (const Case& c : {Case{12.0, 12.0, true}, Case{12.0, 3.0, true}, Case{std::nullopt, 0.0, true},
                          Case{12.0, 12.04, false}, Case{std::nullopt, 4.0, false}}) {
        SCOPED_TRACE(c.out.value_or(-1));
        // The ids "v" and "a" return in each round, so the old items must go or the lookup could
        // find one with the previous markers.
        app.library->state.media.clear();
        for (auto [id, kind] : {std::pair{"v", model::MediaKind::LocalVideo},
                                std::pair{"a", model::MediaKind::LocalAudio}}) {
            auto& m = add(id, kind, 60.0);
            m.in_marker_secs = c.in;
            m.out_marker_secs = c.out;
            // The host keeps the notices of earlier rounds, so the count is taken before and after
            // and the difference belongs to this fire.
            const std::size_t before = host.payloads("dorv-notify").size();
            // Forced because the same 60 s clip was fired in the round before, well inside the
            // window.
            ASSERT_TRUE(fire(id, std::nullopt, true).ok);
            const std::optional<double> want = c.crossed ? std::nullopt : c.out;
            EXPECT_EQ(std::get<output::NdiCommand::Play>(ndi_queue().at(0).message).end_secs, want);
            if (kind == model::MediaKind::LocalVideo) {
                EXPECT_EQ(std::get<QzmCommand::Play>(queue(app.qzm_program).at(0).message).end_secs, want);
            } else {
                EXPECT_EQ(std::get<QzmCommand::MixClip>(queue(app.qzm_audio).at(0).message).end_secs, want);
            }
            const auto notices = host.payloads("dorv-notify");
            // One notice per fire, although the NDI order and the link order both lose their end.
            ASSERT_EQ(notices.size() - before, c.crossed ? 1u : 0u);
            if (c.crossed) {
                const json n = json::parse(notices.back());
                EXPECT_EQ(n["severity"], "warning");
                EXPECT_EQ(n["source"], "Playback");
                EXPECT_NE(n["message"].get<std::string>().find("\"Clip " + std::string(id) + "\""), std::string::npos);
                EXPECT_NE(n["message"].get<std::string>().find("plays from the in marker to the end"), std::string::npos);
            }
        }
    }
    // A live end at or before the clip's in marker would cut it at once: it is no end.
    app.library->state.media[0].in_marker_secs = 12.0;
    // After the last round the first item is the video "v", now with its in marker at 12.0. The
    // end 1.0 lies before that, so the order goes out without a value and the command still
    // succeeds.
    ASSERT_TRUE(set_ndi_end(app, host, "v", 1.0).ok);
    EXPECT_FALSE(std::get<output::NdiCommand::SetEnd>(ndi_queue().at(0).message).end_secs);
    EXPECT_FALSE(std::get<QzmCommand::SetEnd>(queue(app.qzm_program).at(0).message).end_secs);
}

TEST_F(CommandsTest, OrdersToAnEndedWorkerAreDroppedAndTheCommandsStillSucceed) {
    add("v", model::MediaKind::LocalVideo, 10.0);
    // A closed channel is what an ended worker leaves behind. The audio sender stays open, as a
    // video's orders do not go there.
    app.ndi.commands->close();
    app.qzm_program.commands->close();
    {
        std::lock_guard lock(app.ndi.loop_flags->mutex);
        // Planted to show that a fire clears the live loop change even when its order cannot be
        // delivered.
        app.ndi.loop_flags->value["v"] = true;
    }
    EXPECT_TRUE(fire("v").ok);
    EXPECT_TRUE(app.ndi.loop_flags->value.empty());
    EXPECT_TRUE(pause_ndi(app, host).ok);
    EXPECT_TRUE(stop_video(app, host).ok);
    EXPECT_TRUE(set_ndi_end(app, host, "v", 1.0).ok);
}

}  // namespace
}  // namespace ruze::live
