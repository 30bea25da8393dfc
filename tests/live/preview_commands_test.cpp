// The preview commands on a headless player (vo=null) over an application record whose output
// channels and titler the test reads: results and error texts, the file choice, and the order in
// which play_media and stop_media reach the outputs and the titler.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/integrations.h"
#include "output/ndi_command.h"
#include "live/preview_commands.h"
#include "playback/preview_player.h"
#include "../playback/preview_clips.h"
#include "qzm_sender/qzm_command.h"

namespace ruze::live {
namespace {

using namespace std::chrono_literals;
using core::CommandResult;
using output::NdiCommand;
using qzm_sender::QzmCommand;
using playback::testing::clips;

// A host without a window or an event sink. Notices are dropped, so the tests here judge by
// results, queues and player state.
struct NoHost : core::Host {
    void emit(std::string_view, std::string) override {}
    // Runs the function at once on the calling thread, so work handed to the main thread is
    // finished before the command goes on.
    void run_on_main(std::function<void()> fn) override { fn(); }
    std::uintptr_t native_window_handle() const override { return 0; }
    int window_count() const override { return 0; }
    void exit(int) override {}
};

// Records the titler calls like a log and also lets a test look at the application in the middle
// of a command, which is how the order of the steps is checked.
struct PreviewTitlerCalls : core::Integrations {
    std::mutex mutex;
    std::vector<core::TitlerFeed> feeds;
    std::vector<std::pair<std::string, std::string>> finals;
    std::function<void()> on_call;  // runs inside each call, to look at what came before
    void start_titler_feed(core::TitlerFeed feed) override {
        // Runs before the lock is taken, so a hook may lock mutex itself without blocking, and it
        // sees the lists without the call now being made.
        if (on_call) on_call();
        std::lock_guard lock(mutex);
        feeds.push_back(std::move(feed));
    }
    void post_titler_final(std::string url, std::string sender) override {
        if (on_call) on_call();
        std::lock_guard lock(mutex);
        finals.emplace_back(std::move(url), std::move(sender));
    }
};

core::QzmHandle link_handle() {
    core::QzmHandle h;
    h.commands = std::make_shared<qzm_sender::QzmCommandChannel>();
    h.loop_flags = std::make_shared<core::LoopFlags>();
    return h;
}

// T comes first so that a caller names the command type and the channel type is deduced. It takes
// what is queued now and does not wait for more.
template <class T, class Channel>
std::vector<T> drain(Channel& ch) {
    std::vector<T> out;
    while (auto m = ch.try_receive()) out.push_back(std::move(*m));
    return out;
}

// Pairs a real libmpv player with output queues that nothing reads. Player state must therefore be
// polled, since libmpv works on its own threads, while a queued order can be read as soon as the
// command returns.
class PreviewCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // With null video and audio outputs, libmpv still opens and plays the clips but needs no
        // window or sound device. If the player cannot be made, the ASSERT ends SetUp and gtest
        // does not run the test body.
        auto made = playback::PreviewPlayer::create({{"vo", "null"}, {"ao", "null"}});
        ASSERT_TRUE(made) << made.error().message;
        app.preview_player = made.value();
        app.library = std::make_shared<core::Library>();
        app.ndi.commands = std::make_shared<output::NdiCommandChannel>();
        app.ndi.loop_flags = std::make_shared<core::LoopFlags>();
        app.qzm_program = link_handle();
        app.qzm_audio = link_handle();
        app.clip_volumes = std::make_shared<core::ClipVolumes>();
        app.live_settings = std::make_shared<core::SettingsSlot>();
        app.live_settings->value.announce_name = "Studio";
        app.titler_url = std::make_shared<core::Locked<std::optional<std::string>>>();
        app.play_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
        app.titler_clip = std::make_shared<core::Locked<std::optional<std::string>>>();
        core::install_integrations(titler);
    }
    // The hooks that tests put in the recorder refer to this fixture, so the recorder is taken out
    // before the fixture goes.
    void TearDown() override { core::install_integrations(nullptr); }

    // Leaves kind at its default, which the tests see sent to the program stream, and leaves the
    // length unknown, so a play makes no titler feed unless a test sets duration_secs. Set fields
    // through the reference before the next add, which may move the items.
    model::MediaItem& add(const std::string& id, std::optional<std::string> local) {
        model::MediaItem m;
        m.id = id;
        m.name = "Clip " + id;
        m.local_path = std::move(local);
        app.library->state.media.push_back(m);
        return app.library->state.media.back();
    }
    void set_titler(std::string url) {
        std::lock_guard lock(app.titler_url->mutex);
        app.titler_url->value = std::move(url);
    }
    // This and the two helpers after it empty their queue, so a second call shows only what came
    // later.
    std::vector<NdiCommand> ndi() { return drain<NdiCommand>(*app.ndi.commands); }
    std::vector<QzmCommand> program() { return drain<QzmCommand>(*app.qzm_program.commands); }
    std::vector<QzmCommand> audio() { return drain<QzmCommand>(*app.qzm_audio.commands); }
    bool volume_written(const std::string& id) {
        std::lock_guard lock(app.clip_volumes->mutex);
        return app.clip_volumes->value.count(id) == 1;
    }
    // For the commands that take nothing but app and host, such as pause_media and
    // get_playback_state; seek_media and load_preview have further arguments and are called
    // directly.
    CommandResult run(CommandResult (*cmd)(core::AppState&, core::Host&)) { return cmd(app, host); }
    // Polls the player's position (none while it has no file open) until holds takes one, and
    // returns that one; none after 60 s.
    template <class Holds>
    std::optional<double> position_where(Holds holds) {
        // A generous limit for a loaded machine. A passing check returns at the first position
        // that fits, so it seldom costs much time.
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            if (CommandResult r = run(get_playback_position); r.ok) {
                // The answer is JSON text: "null" becomes an empty optional and is handed to holds
                // as well, so a caller can also wait for the file to be closed.
                const std::optional<double> at = r.text == "null" ? std::nullopt : std::optional(std::stod(r.text));
                if (holds(at)) return at;
            }
            std::this_thread::sleep_for(10ms);
        }
        // An empty result has two meanings: time ran out, or holds accepted "no file open". A
        // caller waiting for the second must ask for the position again, as the load_preview test
        // does after its stop.
        return std::nullopt;
    }
    bool position_near(double target) {
        // Wide enough to catch a clip that is moving: 0.1 s on either side takes 0.2 s to pass at
        // normal speed, about twenty polls of 10 ms.
        return position_where([&](std::optional<double> at) { return at && std::abs(*at - target) < 0.1; }).has_value();
    }
    // The first position the player reports other than `before` (where the clip it replaced
    // stood). A loaded machine may look only once the clip has moved on from its start.
    std::optional<double> first_position(std::optional<double> before = std::nullopt) {
        // For a moment after a load the player may still report the old clip. With before at 12.5,
        // a reading of 12.52 is skipped and one of 3.0 is taken.
        return position_where([&](std::optional<double> at) { return at && (!before || std::abs(*at - *before) > 0.05); });
    }

    core::AppState app;
    NoHost host;
    std::shared_ptr<PreviewTitlerCalls> titler = std::make_shared<PreviewTitlerCalls>();
};

// The commands must refuse before they change anything, so after all three refusals the queues,
// the volume table, the feeds and the play counter are as they were.
TEST_F(PreviewCommands, PlayRefusalsTouchNothing) {
    add("no-file", std::nullopt).proxy_path = "/nonexistent/proxy.mp4";
    // The path ends in a real NUL character; the length argument is needed because a plain "\0"
    // literal would add nothing. The library accepts it and the player refuses it, which shows
    // that the player is loaded before the titler, the volume and the outputs are touched. The 60
    // s length would otherwise earn a feed.
    add("nul", clips().pattern + std::string("\0", 1)).duration_secs = 60.0;
    // Known on purpose: without an address there would be no feed anyway, and the empty list below
    // would prove nothing.
    set_titler("http://127.0.0.1:9/metadata");
    const std::pair<const char*, const char*> cases[] = {
        {"missing", "media not found"},
        {"no-file", "no local file for this media item"},
        {"nul", "mpv loadfile: Null"},
    };
    for (const auto& [id, text] : cases) {
        CommandResult r = play_media(app, host, id);
        EXPECT_FALSE(r.ok) << id;
        EXPECT_EQ(r.text, text) << id;
        EXPECT_FALSE(volume_written(id)) << id;
    }
    EXPECT_TRUE(ndi().empty());
    EXPECT_TRUE(program().empty());
    EXPECT_TRUE(audio().empty());
    EXPECT_TRUE(titler->feeds.empty());
    EXPECT_EQ(app.play_generation->load(), 0u);
    // State answers are JSON strings, so the quotes are part of the text.
    EXPECT_EQ(run(get_playback_state).text, "\"stopped\"");
}

TEST_F(PreviewCommands, PlaysTheProxyOnlyWhenItsFileExists) {
    const std::string proxy = (clips().dir / "proxy-copy.mp4").string();
    // Overwriting lets the test run again when a copy from an earlier run is still there; without
    // it copy_file would report an error.
    std::filesystem::copy_file(clips().pattern, proxy, std::filesystem::copy_options::overwrite_existing);
    // The proxy is a copy of another clip than the local file, so the two choices differ in path
    // and in content.
    add("with-proxy", clips().bright).proxy_path = proxy;
    add("stale-proxy", clips().bright).proxy_path = (clips().dir / "gone.mp4").string();
    for (const auto& [id, want] : {std::pair<std::string, std::string>{"with-proxy", proxy},
                                   std::pair<std::string, std::string>{"stale-proxy", clips().bright}}) {
        ASSERT_TRUE(play_media(app, host, id).ok) << id;
        // The player, the NDI order and the link order must agree on one file, so all three are
        // compared with the same path.
        EXPECT_EQ(app.preview_player->current_path(), want) << id;
        auto sent = ndi();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(std::get<NdiCommand::Play>(sent[0].message).path, want);
        auto link = program();
        ASSERT_EQ(link.size(), 1u);
        EXPECT_EQ(std::get<QzmCommand::Play>(link[0].message).path, want);
    }
}

// The order is read from two places: the hook looks at the application while the titler is being
// called, and the NDI queue shows where the new play ended up.
TEST_F(PreviewCommands, PlayReachesTitlerVolumeNdiAndLinkInThatOrder) {
    model::MediaItem& m = add("long", clips().pattern);
    m.duration_secs = 45.0;
    m.in_marker_secs = 4.0;
    m.out_marker_secs = 40.0;
    m.fps_num = 25;
    m.fps_den = 1;
    m.volume_scale = 0.5;
    m.loop_mode = true;
    set_titler("http://127.0.0.1:9/metadata");
    app.ndi.loop_flags->value["long"] = false;  // a live change from before: a new play forgets it

    // The titler comes first: no volume yet, only the fillers below on the NDI queue.
    titler->on_call = [&] {
        EXPECT_FALSE(volume_written("long"));
        // The count is still that of the fillers, and the last of them is the older fire, so
        // play_media has not reached NDI at this point.
        EXPECT_EQ(app.ndi.commands->size(), output::kNdiCommandCapacity);
    };
    // A full NDI queue whose last order is an older fire: the new fire takes its place at the
    // back, at once, behind the orders queued before it.
    for (std::size_t i = 0; i + 1 < output::kNdiCommandCapacity; ++i)
        ASSERT_FALSE(app.ndi.commands->send(NdiCommand{NdiCommand::Pause{}}));
    NdiCommand::Play older;
    older.path = older.clip_id = "older";
    // send gives a false result when it took the order, hence ASSERT_FALSE. The loop left one free
    // place and this fire fills it.
    ASSERT_FALSE(app.ndi.commands->send(NdiCommand{older}));
    ASSERT_TRUE(play_media(app, host, "long").ok);
    EXPECT_TRUE(volume_written("long"));
    EXPECT_EQ(run(get_playback_state).text, "\"playing\"");
    std::vector<NdiCommand> sent = ndi();
    // The size is unchanged because the older fire was replaced and not pushed along; the pauses
    // queued before it all stay, in front of the new play.
    ASSERT_EQ(sent.size(), output::kNdiCommandCapacity);
    for (std::size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_TRUE(std::holds_alternative<NdiCommand::Pause>(sent[i].message));
    const auto& play = std::get<NdiCommand::Play>(sent.back().message);
    // The out marker is 40.0, yet play_media sends the outputs no end. It also starts them at 0.0
    // and passes the in marker 4.0 only as the in point, unlike play_to_ndi, which starts at the
    // in marker.
    EXPECT_EQ(play.end_secs, std::nullopt);
    EXPECT_EQ(play.path, clips().pattern);
    EXPECT_EQ(play.clip_id, "long");
    EXPECT_EQ(play.start_secs, 0.0);
    EXPECT_EQ(play.in_point_secs, 4.0);
    EXPECT_EQ(play.frame_rate, (std::pair<std::int32_t, std::int32_t>{25, 1}));
    EXPECT_FALSE(play.audio_only);
    EXPECT_TRUE(play.loop_mode);
    EXPECT_TRUE(app.ndi.loop_flags->value.empty());

    auto link = program();
    ASSERT_EQ(link.size(), 1u);
    const auto& lp = std::get<QzmCommand::Play>(link[0].message);
    EXPECT_EQ(lp.end_secs, std::nullopt);
    EXPECT_EQ(lp.start_secs, 0.0);
    // The link's name for the same point that NDI gets as in_point_secs.
    EXPECT_EQ(lp.loop_start_secs, 4.0);
    EXPECT_EQ(lp.frame_rate, (std::pair<std::uint32_t, std::uint32_t>{25, 1}));
    EXPECT_FALSE(lp.audio_only);
    EXPECT_TRUE(lp.loop_enabled);
    EXPECT_TRUE(audio().empty());
    EXPECT_EQ(app.clip_volumes->value.at("long"), 0.5);

    ASSERT_EQ(titler->feeds.size(), 1u);
    const core::TitlerFeed& f = titler->feeds[0];
    EXPECT_EQ(f.titler_url, "http://127.0.0.1:9/metadata");
    EXPECT_EQ(f.sender_id, "Studio/dorv-ruze");
    EXPECT_EQ(f.title, "Clip long");
    // The feed counts from the in marker although the orders start at 0.0. The time left runs to
    // the out marker: 40.0 - 4.0 = 36.0, not 41.0 to the end of the file.
    EXPECT_EQ(f.start_secs, 4.0);
    EXPECT_EQ(f.duration_secs, 45.0);
    EXPECT_EQ(f.remaining_secs, 36.0);
    EXPECT_EQ(f.generation, 1u);
    EXPECT_EQ(f.play_generation, app.play_generation);
    EXPECT_EQ(app.play_generation->load(), 1u);
    EXPECT_FALSE(app.titler_clip->value) << "play_media does not name the titler's clip";
    // The player keeps the in marker as well; this is the point a rewind returns to.
    EXPECT_EQ(app.preview_player->in_point_secs(), 4.0);
}

// Three plays that must not start a feed, for three reasons: a length of exactly 30 s, an unknown
// length, and 90 s with no titler known.
TEST_F(PreviewCommands, AudioClipsShortClipsAndNoTitler) {
    model::MediaItem& a = add("tone", clips().pattern);
    a.kind = model::MediaKind::LocalAudio;
    a.duration_secs = 30.0;  // not over 30: no feed
    a.fps_num = 25;          // without fps_den: no frame rate
    set_titler("http://127.0.0.1:9/metadata");
    ASSERT_TRUE(play_media(app, host, "tone").ok);
    auto sent = ndi();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::get<NdiCommand::Play>(sent[0].message).audio_only);
    EXPECT_EQ(std::get<NdiCommand::Play>(sent[0].message).frame_rate, std::nullopt);
    EXPECT_TRUE(program().empty());
    auto link = audio();
    ASSERT_EQ(link.size(), 1u) << "played on the audio sender, not mixed into it";
    // play_to_ndi sends an audio clip as MixClip; play_media sends a Play to the same sender.
    EXPECT_TRUE(std::get<QzmCommand::Play>(link[0].message).audio_only);
    EXPECT_EQ(std::get<QzmCommand::Play>(link[0].message).frame_rate, std::nullopt);

    add("unknown-length", clips().pattern);
    ASSERT_TRUE(play_media(app, host, "unknown-length").ok);
    {
        // The braces release the lock before the next play, so that a command locking the same
        // mutex to read the address is not blocked by the test.
        std::lock_guard lock(app.titler_url->mutex);
        app.titler_url->value.reset();
    }
    add("long-no-titler", clips().pattern).duration_secs = 90.0;
    ASSERT_TRUE(play_media(app, host, "long-no-titler").ok);
    EXPECT_TRUE(titler->feeds.empty());
    // Plays without a feed do not raise the counter.
    EXPECT_EQ(app.play_generation->load(), 0u);
}

TEST_F(PreviewCommands, StopReleasesThePlayerThenStopsNdiProgramAudioAndTitler) {
    // Without a length there is no feed, so the counter is still 0 when the stop comes and the 1
    // below is the stop's own.
    add("c", clips().pattern);
    ASSERT_TRUE(play_media(app, host, "c").ok);
    (void)ndi();
    (void)program();
    set_titler("http://127.0.0.1:9/metadata");
    app.titler_clip->value = "c";
    titler->on_call = [&] {
        // The audio sender is the last of the outputs to be stopped, so its order being queued
        // already means that the titler call comes after it.
        EXPECT_EQ(app.qzm_audio.commands->size(), 1u) << "the titler ends after both link stops";
    };

    CommandResult r = stop_media(app, host);
    EXPECT_TRUE(r.ok);
    // A command with nothing to return answers with JSON null.
    EXPECT_EQ(r.text, "null");
    auto sent = ndi();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<NdiCommand::Stop>(sent[0].message));
    auto p = program(), a = audio();
    ASSERT_EQ(p.size(), 1u);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<QzmCommand::Stop>(p[0].message));
    // stop_media stops the audio sender too, where stop_video leaves it playing.
    EXPECT_TRUE(std::holds_alternative<QzmCommand::Stop>(a[0].message));
    EXPECT_FALSE(app.titler_clip->value);
    EXPECT_EQ(app.play_generation->load(), 1u);
    ASSERT_EQ(titler->finals.size(), 1u);
    EXPECT_EQ(titler->finals[0], (std::pair<std::string, std::string>{"http://127.0.0.1:9/metadata", "Studio/dorv-ruze"}));

    // An NDI queue that stays full refuses the stop after its short bound, with a clear error;
    // the player and both link senders are stopped all the same.
    titler->on_call = nullptr;
    ASSERT_TRUE(play_media(app, host, "c").ok);
    (void)ndi();
    (void)program();
    // Fills the queue with pauses. A new play may take the place of an older play, but a stop does
    // not push out these orders, and with no reader no place becomes free.
    for (std::size_t i = 0; i < output::kNdiCommandCapacity; ++i)
        ASSERT_FALSE(app.ndi.commands->send(NdiCommand{NdiCommand::Pause{}}));
    // Returns once the wait for a free place has run out, so this call takes noticeably longer
    // than the others.
    CommandResult refused = stop_media(app, host);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "output busy: the NDI output did not take the order");
    EXPECT_EQ(run(get_playback_state).text, "\"stopped\"");
    // Still just the fillers: the refused stop was not queued and nothing was lost to make room
    // for it.
    EXPECT_EQ(ndi().size(), output::kNdiCommandCapacity);
    // One stop each, which shows that the failure on NDI does not end the command early.
    EXPECT_EQ(program().size(), 1u);
    EXPECT_EQ(audio().size(), 1u);

    // Closed output channels and nothing loaded: still null.
    app.ndi.commands->close();
    app.qzm_program.commands->close();
    app.qzm_audio.commands->close();
    // A closed channel is not a busy one: a full queue makes the stop fail, while a closed one has
    // no worker left to stop and the command succeeds.
    r = stop_media(app, host);
    EXPECT_TRUE(r.ok);
    // One for each stop_media call, the refused one included; the play in between had no feed and
    // added nothing.
    EXPECT_EQ(app.play_generation->load(), 3u);
}

TEST_F(PreviewCommands, TransportStateAndPositionAnswers) {
    EXPECT_EQ(run(get_playback_position).text, "null");
    EXPECT_EQ(run(get_playback_state).text, "\"stopped\"");
    CommandResult refused = seek_media(app, host, 5.0);
    EXPECT_FALSE(refused.ok);
    // rfind with position 0 tests for a prefix. The error number after the minus sign comes from
    // libmpv and is left open.
    EXPECT_EQ(refused.text.rfind("mpv seek: Raw(-", 0), 0u) << refused.text;
    EXPECT_TRUE(run(pause_media).ok) << "a toggle while stopped succeeds";

    add("c", clips().pattern).in_marker_secs = 12.5;
    ASSERT_TRUE(play_media(app, host, "c").ok);
    EXPECT_EQ(run(get_playback_state).text, "\"playing\"");
    // play_media returns before libmpv has opened the file: the state is already "playing" while
    // the position may still be null. The result is not used, as the next line asks again.
    position_where([](std::optional<double> at) { return at.has_value(); });
    ASSERT_NE(run(get_playback_position).text, "null") << "a number once the file is open";
    ASSERT_TRUE(run(pause_media).ok);
    EXPECT_EQ(run(get_playback_state).text, "\"paused\"");

    // The player is paused here, so the position stays where the seek put it and position_near
    // cannot miss it.
    ASSERT_TRUE(seek_media(app, host, 3.0).ok);
    EXPECT_TRUE(position_near(3.0));
    ASSERT_TRUE(run(rewind_media).ok);
    EXPECT_TRUE(position_near(12.5)) << "rewind goes to the in marker, not to 0";

    // The remote routes: /rewind seeks back, /start resumes only a paused player.
    ASSERT_TRUE(seek_media(app, host, 2.0).ok);
    // Waits for the seek to land first. Otherwise the 12.5 left from the earlier rewind could pass
    // for the result of api_rewind.
    EXPECT_TRUE(position_near(2.0));
    // The remote routes are given the player alone, without app or host, so they have no way to
    // the output queues here.
    api_rewind(app.preview_player.get());
    EXPECT_TRUE(position_near(12.5));
    api_start(app.preview_player.get());
    EXPECT_EQ(run(get_playback_state).text, "\"playing\"");
    // A second start changes nothing, unlike pause_media, which toggles.
    api_start(app.preview_player.get());
    EXPECT_EQ(run(get_playback_state).text, "\"playing\"");
    ASSERT_TRUE(stop_media(app, host).ok);
    // After a stop there is nothing paused to resume, so start does not bring the clip back.
    api_start(app.preview_player.get());
    EXPECT_EQ(run(get_playback_state).text, "\"stopped\"");
}

// The View screen's load: the player alone, from the in marker, held at the out marker; a clip
// whose out marker is not after its in marker plays on; a load after a pause plays; no id stops.
TEST_F(PreviewCommands, LoadPreviewShowsTheClipFromItsInMarkerWithoutTheOutputs) {
    auto no_outputs = [&] {
        // The first two results are stored and the third drain comes first in the return, so &&
        // cannot skip one. All three queues are emptied whatever the answer, and the next call
        // judges only what came after.
        const bool ndi = drain<NdiCommand>(*app.ndi.commands).empty();
        const bool program = drain<QzmCommand>(*app.qzm_program.commands).empty();
        return drain<QzmCommand>(*app.qzm_audio.commands).empty() && ndi && program;
    };
    // Asks for more than 0.3 s past the given point, so a clip that merely stands at its start
    // does not count as playing.
    auto advancing_from = [&](double from) {
        return position_where([&](std::optional<double> at) { return at && *at > from + 0.3; }).has_value();
    };
    EXPECT_EQ(load_preview(app, host, std::string("nope")).text, "media not found");
    add("nofile", std::nullopt);
    EXPECT_EQ(load_preview(app, host, std::string("nofile")).text, "no local file for this media item");
    EXPECT_EQ(run(get_preview_clip).text, "null");

    model::MediaItem& c = add("c", clips().pattern);
    c.in_marker_secs = 12.5;
    // One second after the in marker, so the hold is reached soon.
    c.out_marker_secs = 13.5;
    ASSERT_TRUE(load_preview(app, host, std::string("c")).ok);
    EXPECT_EQ(run(get_preview_clip).text, "\"c\"");
    EXPECT_EQ(run(get_playback_state).text, "\"playing\"");
    const auto start = first_position();
    // The first reading may come late, so anything from the in marker to the out marker is
    // accepted. A load that began at 0 would fail.
    EXPECT_TRUE(start && *start > 12.4 && *start < 13.6) << "it starts at the in marker";
    EXPECT_TRUE(position_near(13.5)) << "it reaches the out marker and holds its picture there";
    // Longer than the tolerance: a clip that went on playing would be near 14.0 by now, outside
    // 13.5 plus or minus 0.1.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(position_near(13.5)) << "held at the out marker";
    EXPECT_EQ(run(get_preview_clip).text, "\"c\"");
    ASSERT_TRUE(run(rewind_media).ok);
    EXPECT_TRUE(position_near(12.5));

    // Paused, then a clip whose out marker lies before its in marker: it plays on past it.
    ASSERT_TRUE(run(pause_media).ok);
    model::MediaItem& crossed = add("x", clips().pattern);
    crossed.in_marker_secs = 3.0;
    crossed.out_marker_secs = 1.0;
    ASSERT_TRUE(load_preview(app, host, std::string("x")).ok);
    EXPECT_EQ(run(get_preview_clip).text, "\"x\"");
    const auto crossed_start = first_position(12.5);
    EXPECT_TRUE(crossed_start && *crossed_start > 2.9 && *crossed_start < 4.0) << "it starts at the in marker";
    // The out marker 1.0 lies behind the start, so a hold there would keep the position from ever
    // passing 3.3.
    EXPECT_TRUE(advancing_from(3.0)) << "a load after a pause plays, and the crossed out marker does not stop it";

    // Where the outputs are: the load starts there, and that is the rewind point.
    ASSERT_TRUE(load_preview(app, host, std::string("c"), 12.9).ok);
    // The clip being replaced began at 3.0, so a reading above 12.0 is taken as the new load's and
    // not as a leftover.
    const auto followed = position_where([](std::optional<double> at) { return at && *at > 12.0; });
    EXPECT_TRUE(followed && *followed > 12.8 && *followed < 13.6) << "it starts where it was asked to";
    EXPECT_TRUE(position_near(13.5)) << "still held at the out marker";
    ASSERT_TRUE(run(rewind_media).ok);
    // The rewind point is the start that was asked for, 12.9, and not the clip's in marker of
    // 12.5.
    EXPECT_TRUE(position_near(12.9));

    EXPECT_TRUE(no_outputs()) << "the View screen's loads never reach the outputs";

    // A play_media load names its clip too; no id stops the player alone.
    ASSERT_TRUE(play_media(app, host, "c").ok);
    EXPECT_EQ(run(get_preview_clip).text, "\"c\"");
    // This check also empties the queues of the plays just fired, so that the one after the stop
    // speaks for the stop alone.
    EXPECT_FALSE(no_outputs()) << "play_media fires the outputs";
    ASSERT_TRUE(load_preview(app, host, std::nullopt).ok);
    EXPECT_EQ(run(get_preview_clip).text, "null");
    EXPECT_EQ(run(get_playback_state).text, "\"stopped\"");
    // libmpv unloads the file on its own thread, a moment after the stop was taken.
    position_where([](std::optional<double> at) { return !at; });
    // Asked anew because the wait above returns the same empty value whether the file was closed
    // or the time ran out.
    EXPECT_EQ(run(get_playback_position).text, "null");
    EXPECT_TRUE(no_outputs()) << "nor does its stop";

    // A refused load leaves the player holding nothing of the clip on air.
    ASSERT_TRUE(load_preview(app, host, std::string("c")).ok);
    // The clip loaded just before is dropped even though the new id is unknown, so the screen does
    // not go on showing a clip that was not asked for.
    EXPECT_FALSE(load_preview(app, host, std::string("nope")).ok);
    EXPECT_EQ(run(get_preview_clip).text, "null");
}

}  // namespace
}  // namespace ruze::live
