// What the play and transport routes hand to the outputs, the page, the WebSocket, the titler
// and the webhooks, seen in the real command queues and through a recording integration.
#include <gtest/gtest.h>

#include "core/integrations.h"
#include "remote/webhooks.h"
#include "remote_test_util.h"

namespace ruze::test {
namespace {

using output::NdiCommand;
using qzm_sender::QzmCommand;

// Sends real HTTP requests to a server on a loopback port and checks what each play or transport
// route leaves behind. SetUp installs the recording integration and fills the library; a test then
// requests a route, drains the NDI, program and audio channels, and compares commands, page
// events, titler calls and webhooks. The fixture starts no output worker, so a command stays
// queued until a test drains it. Draining empties the queue, so a later check sees just what came
// after the previous one. The integrations and the current clip live outside the fixture and are
// reset for each test.
struct Recorder : core::Integrations {
    // Guards the three lists while a callback appends. The tests read them without it, relying on
    // the route having made its calls before its reply arrives.
    std::mutex mutex;
    std::vector<core::TitlerFeed> feeds;
    std::vector<std::pair<std::string, std::string>> finals;
    std::vector<std::pair<std::string, std::string>> webhooks;  // event, clip
    void start_titler_feed(core::TitlerFeed feed) override {
        std::lock_guard lock(mutex);
        feeds.push_back(std::move(feed));
    }
    void post_titler_final(std::string url, std::string sender) override {
        std::lock_guard lock(mutex);
        finals.emplace_back(std::move(url), std::move(sender));
    }
    void fire_webhooks(std::string event, std::string clip, std::shared_ptr<core::Library>) override {
        std::lock_guard lock(mutex);
        webhooks.emplace_back(std::move(event), std::move(clip));
    }
};

class PlayRoutes : public ::testing::Test {
protected:
    // Three kinds of item: a video with a proxy and both markers, an audio clip with neither, and
    // an item with no file to play. The scene holds the first two, so they can also be asked for
    // by scene and clip name.
    void SetUp() override {
        core::install_integrations(rec);
        // The current clip outlives a test. Without this, a test that begins with a stop could
        // fire a webhook for the clip a former test had started.
        remote::clear_current_clip();
        model::MediaItem v;
        v.id = "v1";
        v.name = "Opener";
        v.local_path = "/media/opener.mov";
        v.proxy_path = "/proxy/opener_v1_proxy.mp4";
        // Just over the 30 seconds that decide about a titler feed, while the part between the
        // markers is only 17.5 seconds. A feed is expected all the same, so the decision rests on
        // the full duration and not on what remains.
        v.duration_secs = 30.5;
        v.in_marker_secs = 2.5;
        v.out_marker_secs = 20.0;
        v.fps_num = 30000;
        v.fps_den = 1001;
        v.loop_mode = true;
        model::MediaItem a;
        a.id = "a1";
        a.name = "Stinger";
        a.kind = model::MediaKind::LocalAudio;
        a.local_path = "/media/stinger.wav";
        // Exactly on the limit, where no feed is expected: the duration must exceed 30 seconds.
        a.duration_secs = 30.0;
        model::MediaItem none;
        none.id = "n1";
        none.name = "Pending download";
        // Written straight into the library, which is fine here because no request has been sent
        // yet.
        f.state().media = {v, a, none};
        f.state().scenes = {model::Scene{"s1", "Show", {"v1", "a1"}, 8, 4}};
    }
    void TearDown() override { core::install_integrations(nullptr); }
    // Takes what is queued without waiting, so it must be called after the reply, when the route
    // has already sent its commands. An empty channel gives an empty vector.
    template <class T>
    static std::vector<T> drain(const std::shared_ptr<core::BoundedChannel<T>>& ch) {
        std::vector<T> out;
        while (auto m = ch->try_receive()) out.push_back(std::move(*m));
        return out;
    }
    std::vector<NdiCommand> ndi() { return drain<NdiCommand>(f.api.ndi.commands); }
    std::vector<QzmCommand> program() { return drain<QzmCommand>(f.api.qzm_program.commands); }
    std::vector<QzmCommand> audio() { return drain<QzmCommand>(f.api.qzm_audio.commands); }

    // Declared before f, so that the server in f is destroyed first and the recorder is still
    // there for a route that is finishing.
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    ApiFixture f;
};

TEST_F(PlayRoutes, AVideoClipGoesToNdiAndTheProgramSenderWithItsMarkers) {
    f.api.ndi.loop_flags->value["v1"] = false;  // a live loop change ends with a fresh play
    f.api.titler_url->value = "http://127.0.0.1:9/titler";
    EXPECT_EQ(get(f.port(), "/start/v1").body, R"({"ok":true})");

    auto n = ndi();
    // ASSERT rather than EXPECT, since the next line indexes the first element.
    ASSERT_EQ(n.size(), 1u);
    const auto& play = std::get<NdiCommand::Play>(n[0].message);
    // Both paths are set on this item, and the proxy wins over the local file.
    EXPECT_EQ(play.path, "/proxy/opener_v1_proxy.mp4");
    EXPECT_EQ(play.clip_id, "v1");
    // The in marker fills two fields: where this play begins, and the in point of the clip.
    EXPECT_EQ(play.start_secs, 2.5);
    EXPECT_EQ(play.in_point_secs, 2.5);
    EXPECT_EQ(play.end_secs, 20.0);
    EXPECT_EQ(play.frame_rate, (std::pair<std::int32_t, std::int32_t>{30000, 1001}));
    EXPECT_FALSE(play.audio_only);
    EXPECT_TRUE(play.loop_mode);
    // The flag held false and the item says loop, so the play above carried the item's own setting
    // and the start removed the flag.
    EXPECT_FALSE(f.api.ndi.loop_flags->value.count("v1"));

    auto p = program();
    ASSERT_EQ(p.size(), 1u);
    const auto& qp = std::get<QzmCommand::Play>(p[0].message);
    EXPECT_EQ(qp.path, "/proxy/opener_v1_proxy.mp4");
    EXPECT_EQ(qp.loop_start_secs, 2.5);
    // The same 30000/1001 as for NDI, here in a pair of unsigned integers.
    EXPECT_EQ(qp.frame_rate, (std::pair<std::uint32_t, std::uint32_t>{30000, 1001}));
    EXPECT_TRUE(audio().empty());

    EXPECT_EQ(f.host.events(), (std::vector<std::pair<std::string, std::string>>{
                                   {"api-play", R"({"audioOnly":false,"id":"v1","startSecs":2.5})"}}));
    // Longer than 30 s with a titler known: a feed of the remaining time, a new generation.
    ASSERT_EQ(rec->feeds.size(), 1u);
    EXPECT_EQ(rec->feeds[0].titler_url, "http://127.0.0.1:9/titler");
    EXPECT_EQ(rec->feeds[0].sender_id, "Test/dorv-ruze");
    EXPECT_EQ(rec->feeds[0].title, "Opener");
    EXPECT_EQ(rec->feeds[0].generation, 1u);
    // Measured from the start to the out marker: 20.0 - 2.5 = 17.5. Counting to the end of the
    // file would give 28.0.
    EXPECT_EQ(rec->feeds[0].remaining_secs, 17.5);
    // The counter began at 0 and the start with a feed raised it to 1, the number the feed
    // carries. A feed whose number no longer matches the counter is out of date.
    EXPECT_EQ(f.api.play_generation->load(), 1u);
    EXPECT_EQ(f.api.titler_clip->value, "v1");
    EXPECT_EQ(rec->webhooks, (std::vector<std::pair<std::string, std::string>>{{"start", "v1"}}));
    EXPECT_EQ(remote::current_clip(), "v1");
}

TEST_F(PlayRoutes, AnAudioClipIsPlayedOnTheAudioSenderAndNeverFedAtThirtySeconds) {
    f.api.titler_url->value = "http://127.0.0.1:9/titler";
    // Scene and clip are found by name whatever the case: "SHOW" finds "Show" and "stinger" finds
    // "Stinger". An id must match exactly, which is why /start/V1 further down finds nothing.
    EXPECT_EQ(get(f.port(), "/start/SHOW/stinger").body, R"({"ok":true})");
    auto n = ndi();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_TRUE(std::get<NdiCommand::Play>(n[0].message).audio_only);
    // With no in marker the play begins at 0.0. The missing out marker and frame rate stay empty
    // optionals rather than becoming zeros.
    EXPECT_EQ(std::get<NdiCommand::Play>(n[0].message).start_secs, 0.0);
    EXPECT_FALSE(std::get<NdiCommand::Play>(n[0].message).end_secs);
    EXPECT_FALSE(std::get<NdiCommand::Play>(n[0].message).frame_rate);
    EXPECT_TRUE(program().empty());
    auto a = audio();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<QzmCommand::Play>(a[0].message));  // a play, not a mix
    EXPECT_EQ(f.host.events()[0].second, R"({"audioOnly":true,"id":"a1","startSecs":0.0})");
    EXPECT_TRUE(rec->feeds.empty());
    // No feed was made, so the generation was not advanced either.
    EXPECT_EQ(f.api.play_generation->load(), 0u);

    // A clip without any file, and an unknown id, do nothing at all.
    get(f.port(), "/start/n1");
    get(f.port(), "/start/V1");
    // The first start was drained above, so anything found here would come from the two requests
    // that must do nothing.
    EXPECT_TRUE(ndi().empty());
    EXPECT_EQ(f.host.events().size(), 1u);
    EXPECT_EQ(remote::current_clip(), "a1");
}

TEST_F(PlayRoutes, PauseThenStopReachEveryOutputAndFollower) {
    get(f.port(), "/start/v1");  // no titler known: no feed
    EXPECT_TRUE(rec->feeds.empty());
    // Throws away the commands of the start, so that the first one in each queue below belongs to
    // the pause.
    ndi(), program(), audio();
    f.host.clear();

    // The titler becomes known only now, and the clip it shows is set by hand because the start
    // above made no feed.
    f.api.titler_url->value = "http://127.0.0.1:9/titler";
    f.api.titler_clip->value = "v1";
    EXPECT_EQ(get(f.port(), "/pause").body, R"({"ok":true})");
    EXPECT_TRUE(std::holds_alternative<NdiCommand::Pause>(ndi().at(0).message));
    EXPECT_TRUE(std::holds_alternative<QzmCommand::Pause>(program().at(0).message));
    // The audio sender is paused as well, although the clip is a video on the program sender.
    EXPECT_TRUE(std::holds_alternative<QzmCommand::Pause>(audio().at(0).message));
    EXPECT_TRUE(f.host.events().empty());
    EXPECT_FALSE(f.api.titler_clip->value);
    // The start made no feed and left the counter at 0; the pause raises it to 1, which would end
    // a running feed.
    EXPECT_EQ(f.api.play_generation->load(), 1u);
    // A pause keeps the clip current, and so the stop that follows can name it in its webhook.
    EXPECT_EQ(remote::current_clip(), "v1");

    EXPECT_EQ(get(f.port(), "/stop").body, R"({"ok":true})");
    EXPECT_TRUE(std::holds_alternative<NdiCommand::Stop>(ndi().at(0).message));
    EXPECT_TRUE(std::holds_alternative<QzmCommand::Stop>(program().at(0).message));
    EXPECT_TRUE(std::holds_alternative<QzmCommand::Stop>(audio().at(0).message));
    EXPECT_EQ(f.host.events(), (std::vector<std::pair<std::string, std::string>>{{"api-stop", "null"}}));
    EXPECT_EQ(f.api.play_generation->load(), 2u);
    // One final update for the pause and one for the stop.
    EXPECT_EQ(rec->finals.size(), 2u);
    EXPECT_EQ(rec->finals[1], (std::pair<std::string, std::string>{"http://127.0.0.1:9/titler", "Test/dorv-ruze"}));
    EXPECT_FALSE(remote::current_clip());

    get(f.port(), "/stop");  // nothing current: no webhook
    EXPECT_EQ(rec->webhooks, (std::vector<std::pair<std::string, std::string>>{
                                 {"start", "v1"}, {"pause", "v1"}, {"stop", "v1"}}));
}

TEST_F(PlayRoutes, AQueueThatStaysFullIsToldAndTheOtherOutputsStillGetTheirOrders) {
    // try_send gives a false value when the channel took the message. Nothing drains the queue, so
    // after this loop it is full and stays full during the stop.
    for (std::size_t i = 0; i < output::kNdiCommandCapacity; ++i)
        ASSERT_FALSE(f.api.ndi.commands->try_send(NdiCommand{NdiCommand::Pause{}}));
    const std::string busy = R"({"error":"output busy: the NDI output did not take the order","ok":false})";
    EXPECT_EQ(get(f.port(), "/stop").body, busy);
    // Still exactly the capacity: the refused stop neither entered the queue nor pushed out a
    // waiting command.
    EXPECT_EQ(ndi().size(), output::kNdiCommandCapacity);
    EXPECT_TRUE(std::holds_alternative<QzmCommand::Stop>(program().at(0).message));
    EXPECT_TRUE(std::holds_alternative<QzmCommand::Stop>(audio().at(0).message));

    // A fire replaces the older fire at the queue's back at once, and is no refusal.
    for (std::size_t i = 0; i + 1 < output::kNdiCommandCapacity; ++i)
        ASSERT_FALSE(f.api.ndi.commands->try_send(NdiCommand{NdiCommand::Pause{}}));
    // The pauses leave one free place and this play takes it, so the queue is full with a play at
    // its back.
    NdiCommand::Play older;
    older.clip_id = "older";
    ASSERT_FALSE(f.api.ndi.commands->try_send(NdiCommand{older}));
    EXPECT_EQ(get(f.port(), "/start/v1").body, R"({"ok":true})");
    auto queued = ndi();
    // The same count as before the request, so the new play took the older one's place instead of
    // being added.
    ASSERT_EQ(queued.size(), output::kNdiCommandCapacity);
    EXPECT_EQ(std::get<NdiCommand::Play>(queued.back().message).clip_id, "v1");
}

TEST_F(PlayRoutes, AClosedWorkerQueueDropsTheCommandAndTheRouteGoesOn) {
    // Unlike a full queue, a closed one is not reported: the reply is ok, and the program sender
    // and the page still get theirs.
    f.api.ndi.commands->close();
    EXPECT_EQ(get(f.port(), "/start/v1").body, R"({"ok":true})");
    EXPECT_EQ(program().size(), 1u);
    EXPECT_EQ(f.host.events().size(), 1u);
}

}  // namespace
}  // namespace ruze::test
