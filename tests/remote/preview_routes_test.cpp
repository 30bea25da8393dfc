// The routes that reach the preview player and the preview frame, with the real libmpv player.
#include <gtest/gtest.h>

#include "../playback/preview_clips.h"
#include "remote_test_util.h"

namespace ruze::test {
namespace {

using playback::PreviewState;

// Runs the preview routes over HTTP against a real player without a window or sound device, then
// fetches the preview frame with an empty and a filled slot. A seek takes effect some time after
// the call, so the position is polled 500 times, 20 ms apart, for about ten seconds. When the time
// is up the last value read is returned, and the caller's own comparison then shows how far off it
// was.
std::optional<double> settled_position(playback::PreviewPlayer& p, double near) {
    std::optional<double> pos;
    for (int i = 0; i < 500; ++i) {
        pos = p.position();
        if (pos && std::abs(*pos - near) < 0.3) return pos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pos;
}

TEST(PreviewRoutes, StartResumesOnlyWhenPausedAndRewindSeeksToTheInMarker) {
    auto made = playback::PreviewPlayer::create({{"vo", "null"}, {"ao", "null"}});
    ASSERT_TRUE(made) << made.error().full();
    ApiFixture f;
    f.api.preview_player = made.value();
    playback::PreviewPlayer& p = *f.api.preview_player;

    EXPECT_EQ(get(f.port(), "/start").body, R"({"ok":true})");  // stopped: nothing happens
    EXPECT_EQ(p.state(), PreviewState::Stopped);

    // The 12.5 given here is the in marker that /rewind must return to later.
    ASSERT_TRUE(p.load(playback::testing::clips().pattern, 12.5, 0));
    // The position stays empty until the clip has opened, so this waits up to 3000 * 20 ms, a
    // minute, and the next line fails if it never did.
    for (int i = 0; i < 3000 && !p.position(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(p.position()) << "the clip did not open";
    ASSERT_TRUE(p.toggle_pause());
    ASSERT_EQ(p.state(), PreviewState::Paused);
    EXPECT_EQ(get(f.port(), "/start").body, R"({"ok":true})");
    EXPECT_EQ(p.state(), PreviewState::Playing);

    // Paused, so that the position stays where the rewind puts it however late it is read.
    ASSERT_TRUE(p.toggle_pause());
    // Moves well away from the marker first, so that a rewind that did nothing would fail the
    // check below.
    ASSERT_TRUE(p.seek(3.0));
    EXPECT_EQ(get(f.port(), "/rewind").body, R"({"ok":true})");
    auto pos = settled_position(p, 12.5);
    ASSERT_TRUE(pos);
    EXPECT_NEAR(*pos, 12.5, 0.3);
    EXPECT_TRUE(f.host.events().empty());  // neither touches the outputs or the page
}

TEST(PreviewRoutes, PreviewFrameIsAJpegOfTheSlot) {
    ApiFixture f;
    Reply placeholder = get(f.port(), "/preview/frame?t=123");
    EXPECT_EQ(placeholder.status, 200);
    EXPECT_EQ(placeholder.header("content-type"), "image/jpeg");
    EXPECT_EQ(placeholder.body.substr(0, 2), "\xFF\xD8");
    // With nothing stored in the slot, the answer is the placeholder byte for byte.
    EXPECT_EQ(placeholder.body, std::string(playback::placeholder_jpeg().begin(), playback::placeholder_jpeg().end()));

    // NV12 has one luma byte per pixel and half as many bytes again for chroma: 57600 + 28800 =
    // 86400 for 320 by 180.
    std::vector<std::uint8_t> nv12(320 * 180 * 3 / 2, 200);
    playback::store_preview_frame(*f.api.preview_frame, nv12, 320, 180);
    Reply live = get(f.port(), "/preview/frame");
    EXPECT_EQ(live.status, 200);
    EXPECT_NE(live.body, placeholder.body);
    EXPECT_EQ(live.body.substr(0, 2), "\xFF\xD8");
    Reply head = get(f.port(), "/preview/frame", "", "HEAD");
    // HEAD announces the length the GET body had, so encoding the same stored frame twice must
    // give the same size.
    EXPECT_EQ(head.header("content-length"), std::to_string(live.body.size()));
}

}  // namespace
}  // namespace ruze::test
