// The preview player on real libmpv without a window (vo=null, ao=null), on lavfi clips.
#include <gtest/gtest.h>

#include <mpv/client.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <thread>

#include "platform/preview_target.h"
#include "playback/preview_player.h"
#include "preview_clips.h"

namespace ruze::playback {
namespace {

using namespace std::chrono_literals;
using testing::clips;

// A failed creation is recorded here and returned as null, so callers assert on the pointer before
// using it.
std::shared_ptr<PreviewPlayer> headless_player() {
    auto r = PreviewPlayer::create({{"vo", "null"}, {"ao", "null"}});
    if (!r) ADD_FAILURE() << r.error().message;
    return r ? r.value() : nullptr;
}

// The load is accepted at once; the file opens on libmpv's own threads.
bool wait_for_position(PreviewPlayer& p, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // The position is empty until libmpv has the file open, so any value at all means it is
        // ready.
        if (p.position()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Seeks complete asynchronously: wait until the position settles near the target.
bool position_reaches(PreviewPlayer& p, double target, double tolerance = 0.1) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        // An empty position counts as not there yet. Callers pause first, so that playback does
        // not carry the position past the target between two polls.
        if (auto pos = p.position(); pos && std::abs(*pos - target) < tolerance) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Asks libmpv itself and not the player's own state, because the two may differ after a load. A
// failed read leaves -1, which matches neither expected value.
int mpv_pause_flag(PreviewPlayer& p) {
    int flag = -1;
    mpv_get_property(p.handle(), "pause", MPV_FORMAT_FLAG, &flag);
    return flag;
}

TEST(PreviewTexts, ShortestDecimalSeekPositions) {
    // The texts never use an exponent, however small or large the number, and whole numbers carry
    // no decimal point. One third stops at 16 digits, enough to read back as the same double.
    const std::pair<double, const char*> cases[] = {
        {12.5, "12.5"}, {10.0, "10"}, {0.1, "0.1"}, {0.0000001, "0.0000001"}, {-3.25, "-3.25"},
        {-10.0, "-10"}, {0.0, "0"},   {1e21, "1000000000000000000000"},   {1.0 / 3, "0.3333333333333333"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(shortest_decimal(v), text) << v;
}

TEST(PreviewTexts, StatesAndErrorDescriptions) {
    EXPECT_EQ(preview_state_text(PreviewState::Stopped), "stopped");
    EXPECT_EQ(preview_state_text(PreviewState::Playing), "playing");
    EXPECT_EQ(preview_state_text(PreviewState::Paused), "paused");
    // A value outside the enum falls back to the text for stopped.
    EXPECT_EQ(preview_state_text(static_cast<PreviewState>(7)), "stopped");

    EXPECT_EQ((MpvError{MpvError::Kind::Raw, -13, 0}.describe()), "Raw(-13)");
    EXPECT_EQ((MpvError{MpvError::Kind::Null, 0, 0}.describe()), "Null");

    // Debian's libmpv is client API 2.0; only the major version has to agree.
    EXPECT_EQ(linked_mpv_api_version(), 131072u);
    // The major version sits above the low 16 bits: 2 << 16 is 131072, and 131077 differs only in
    // the minor part, so no error is returned.
    EXPECT_FALSE(check_mpv_api_version((2ul << 16) | 5));
    for (unsigned long major : {1ul, 3ul}) {
        auto e = check_mpv_api_version(major << 16);
        ASSERT_TRUE(e) << major;
        EXPECT_EQ(e->describe(),
                  "VersionMismatch { linked: 131072, loaded: " + std::to_string(major << 16) + " }");
    }
}

// One player goes through the whole table, so each step relies on the state, pause flag and in
// point left by the step before.
TEST(PreviewPlayer, FollowsTheStateTableOnARealClip) {
    auto player = headless_player();
    ASSERT_TRUE(player);
    PreviewPlayer& p = *player;
    EXPECT_EQ(p.state(), PreviewState::Stopped);
    EXPECT_FALSE(p.position()) << "no file loaded";
    EXPECT_FALSE(p.current_path());

    // Stopped: the toggle and resume call nothing; seek and rewind still go to libmpv, which
    // refuses them without a file.
    EXPECT_TRUE(p.toggle_pause().ok());
    EXPECT_TRUE(p.resume().ok());
    EXPECT_EQ(p.state(), PreviewState::Stopped);
    platform::Status refused = p.seek(3.0);
    ASSERT_FALSE(refused.ok());
    // rfind from position 0 tests for a prefix; the exact libmpv code after the minus sign is left
    // open.
    EXPECT_EQ(refused.error().message.rfind("mpv seek: Raw(-", 0), 0u) << refused.error().message;
    EXPECT_EQ(p.state(), PreviewState::Stopped);

    // The arguments are the path, the in point in seconds and the window handle. Playing is
    // reported as soon as the command is accepted, which is why the position needs a wait but the
    // state does not.
    ASSERT_TRUE(p.load(clips().pattern, 4.0, 0).ok());
    EXPECT_EQ(p.state(), PreviewState::Playing);
    EXPECT_EQ(p.current_path(), clips().pattern);
    EXPECT_EQ(p.in_point_secs(), 4.0);
    ASSERT_TRUE(wait_for_position(p));
    EXPECT_LT(*p.position(), 4.0) << "a load plays from the beginning, not from the in marker";

    ASSERT_TRUE(p.toggle_pause().ok());
    EXPECT_EQ(p.state(), PreviewState::Paused);
    EXPECT_EQ(mpv_pause_flag(p), 1);

    // Seek: sent as its shortest text, state unchanged.
    ASSERT_TRUE(p.seek(12.5).ok());
    EXPECT_TRUE(position_reaches(p, 12.5));
    EXPECT_EQ(p.state(), PreviewState::Paused);
    // Rewind seeks to the in point given at load. As the position was just at 12.5, reaching 4.0
    // proves that it moved.
    ASSERT_TRUE(p.rewind().ok());
    EXPECT_TRUE(position_reaches(p, 4.0));

    // A load while paused reports Playing without writing "pause": libmpv stays paused, so
    // the next toggle sends 1 again and the one after sends 0.
    ASSERT_TRUE(p.load(clips().pattern, std::nullopt, 0).ok());
    EXPECT_EQ(p.state(), PreviewState::Playing);
    // A load without an in point resets it to 0 and does not keep the 4.0 of the load before.
    EXPECT_EQ(p.in_point_secs(), 0.0);
    EXPECT_EQ(mpv_pause_flag(p), 1);
    // The toggle decides by the player's state, which is Playing, and not by libmpv's flag, which
    // is already 1.
    ASSERT_TRUE(p.toggle_pause().ok());
    EXPECT_EQ(p.state(), PreviewState::Paused);
    EXPECT_EQ(mpv_pause_flag(p), 1);
    ASSERT_TRUE(p.resume().ok());
    EXPECT_EQ(p.state(), PreviewState::Playing);
    EXPECT_EQ(mpv_pause_flag(p), 0);
    // Now that state and flag agree again, two toggles bring both back to where they were.
    ASSERT_TRUE(p.toggle_pause().ok());
    ASSERT_TRUE(p.toggle_pause().ok());
    EXPECT_EQ(p.state(), PreviewState::Playing);
    EXPECT_EQ(mpv_pause_flag(p), 0);

    // Stop forgets the file but keeps the rewind point of the clip loaded last.
    ASSERT_TRUE(p.load(clips().pattern, 2.5, 0).ok());
    ASSERT_TRUE(p.stop().ok());
    EXPECT_EQ(p.state(), PreviewState::Stopped);
    EXPECT_FALSE(p.current_path());
    EXPECT_EQ(p.in_point_secs(), 2.5);
    // The stop also completes on libmpv's side later. Without this wait the rewind below could
    // still find the file open and be accepted.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (p.position() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(p.position()) << "libmpv has let go of the file";
    platform::Status after = p.rewind();
    EXPECT_FALSE(after.ok()) << "a rewind after a stop is still sent, and refused without a file";
    EXPECT_EQ(p.state(), PreviewState::Stopped);
}

TEST(PreviewPlayer, RefusedLoadsChangeNothing) {
    auto player = headless_player();
    ASSERT_TRUE(player);
    PreviewPlayer& p = *player;
    ASSERT_TRUE(p.load(clips().pattern, 1.5, 0).ok());

    // The explicit length of 2 keeps the NUL in the string. Read as a C string, the path would end
    // at that NUL and name the valid clip, so the load must be refused before libmpv sees it.
    const std::string with_nul = clips().pattern + std::string("\0x", 2);
    platform::Status s = p.load(with_nul, 9.0, 0);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "mpv loadfile: Null");
    EXPECT_EQ(p.current_path(), clips().pattern);
    EXPECT_EQ(p.in_point_secs(), 1.5);

    // A file libmpv cannot open still counts as loaded: libmpv accepted the command.
    ASSERT_TRUE(p.load(clips().garbage, std::nullopt, 0).ok());
    EXPECT_EQ(p.state(), PreviewState::Playing);
    // Gives libmpv time to fail on the file. The state follows accepted commands and not their
    // outcome, so only the missing position shows the failure.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(p.state(), PreviewState::Playing);
    EXPECT_FALSE(p.position());
}

TEST(PreviewPlayer, HandsTheDrawingTargetBeforeEveryLoadWithAWindow) {
    auto player = headless_player();
    ASSERT_TRUE(player);
    PreviewPlayer& p = *player;
    std::vector<std::int64_t> handed;
    int answer = 0;
    // The hook runs inside load and holds references to this test's locals. It reads answer on
    // each call, so changing the variable later changes the reply: 0 lets the load go on, a
    // negative libmpv code ends it.
    platform::install_preview_target([&](mpv_handle* mpv, std::int64_t wid) {
        EXPECT_EQ(mpv, p.handle());
        handed.push_back(wid);
        return answer;
    });
    ASSERT_TRUE(p.load(clips().pattern, std::nullopt, 0).ok());
    EXPECT_TRUE(handed.empty()) << "window handle 0: libmpv chooses for itself";
    ASSERT_TRUE(p.load(clips().pattern, std::nullopt, 77).ok());
    ASSERT_TRUE(p.load(clips().pattern, std::nullopt, 77).ok());
    // The second load hands over the target again although the window is the same.
    EXPECT_EQ(handed, (std::vector<std::int64_t>{77, 77}));

    ASSERT_TRUE(p.stop().ok());
    answer = MPV_ERROR_INVALID_PARAMETER;
    platform::Status s = p.load(clips().pattern, 3.0, 77);
    // Taken out before the checks below, since a failing ASSERT returns at once and would leave
    // the hook pointing at dead locals.
    platform::install_preview_target({});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "mpv wid: Raw(-4)");
    EXPECT_EQ(p.state(), PreviewState::Stopped) << "no load after a refused target";
    EXPECT_FALSE(p.current_path());
    // Still the 0 from the load before: the refused load must not record its 3.0.
    EXPECT_EQ(p.in_point_secs(), 0.0);
}

TEST(PreviewPlayer, CloseRequestStopGivesUpWhileTheLockIsHeld) {
    auto player = headless_player();
    ASSERT_TRUE(player);
    PreviewPlayer& p = *player;
    ASSERT_TRUE(p.load(clips().pattern, std::nullopt, 0).ok());
    {
        std::unique_lock held(p.mutex());
        // Starts as true, so the false expected below can only come from the call.
        bool stopped = true;
        // The attempt runs on a second thread because this one holds the lock, just as a command
        // in progress would hold it against the window thread.
        std::thread window([&] { stopped = p.stop_if_free(); });
        window.join();  // returns although the lock stays held
        EXPECT_FALSE(stopped);
    }
    EXPECT_EQ(p.state(), PreviewState::Playing);
    // With the lock free, the same call stops the player and forgets the file.
    EXPECT_TRUE(p.stop_if_free());
    EXPECT_EQ(p.state(), PreviewState::Stopped);
    EXPECT_FALSE(p.current_path());
}

// A locale with a decimal comma, built for this test: the machine may have none installed.
bool use_comma_locale() {
    const auto dir = testing::make_temp_dir("locale");
    const std::string out = (dir / "de_DE.UTF-8").string();
    core::ToolCommand c;
    c.program = "localedef";
    // The output name contains a slash, so localedef writes the locale to that directory and not
    // to the system's archive.
    c.args = {"-i", "de_DE", "-f", "UTF-8", out};
    if (!core::run_tool(c).succeeded()) return false;
    // glibc looks for locales under LOCPATH, so it must be set before setlocale is asked for the
    // name.
    setenv("LOCPATH", dir.c_str(), 1);
    return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST(PreviewPlayer, SeeksReachLibmpvAsDecimalPointTextsWhateverTheLocale) {
    if (!use_comma_locale()) GTEST_SKIP() << "no locale with a decimal comma could be made";
    char printed[16];
    std::snprintf(printed, sizeof printed, "%.1f", 12.5);
    ASSERT_STREQ(printed, "12,5") << "the test locale writes a decimal comma";
    EXPECT_EQ(shortest_decimal(12.5), "12.5");

    // libmpv refuses to start under a decimal-comma LC_NUMERIC: creation switches it to "C".
    struct Restore {
        // A destructor does this so that the locale is also put back when an ASSERT returns early
        // or the test ends. Declared before the player, it runs after the player is gone.
        ~Restore() { std::setlocale(LC_ALL, "C"); }
    } restore;
    auto player = headless_player();
    ASSERT_TRUE(player);
    // A null argument only queries the current setting.
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    ASSERT_TRUE(player->load(clips().pattern, std::nullopt, 0).ok());
    // A seek is refused while no file is open, so the position must exist first. The pause then
    // holds it still for the tight 0.05 margin, against which a lost fraction would be off by 0.5.
    ASSERT_TRUE(wait_for_position(*player));
    ASSERT_TRUE(player->toggle_pause().ok());
    ASSERT_TRUE(player->seek(12.5).ok());
    EXPECT_TRUE(position_reaches(*player, 12.5, 0.05)) << "not 12: the fraction reached libmpv";
}

}  // namespace
}  // namespace ruze::playback
