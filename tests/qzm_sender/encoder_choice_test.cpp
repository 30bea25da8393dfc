// The candidate order, what a failed or throwing probe does, and a real probe of this
// machine's FFmpeg build.
#include "qzm_sender/encoder_choice.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "playback/encoder.h"

namespace ruze::qzm_sender {
namespace {

struct Case {
    std::uint8_t codec;
    std::set<std::string> working;
    std::set<std::string> throwing;
    std::optional<std::string> chosen;
    std::vector<std::string> tried;
};

TEST(EncoderChoiceTest, CandidatesAreTriedInOrderUntilOneOpens) {
    const Case cases[] = {
        {1, {"h264_nvenc", "libx264"}, {}, "h264_nvenc", {"h264_nvenc"}},
        {1, {"libx264"}, {}, "libx264", {"h264_nvenc", "h264_videotoolbox", "libx264"}},
        {1, {"libx264"}, {"h264_nvenc"}, "libx264", {"h264_nvenc", "h264_videotoolbox", "libx264"}},
        {2, {"h264_nvenc", "libx264"}, {}, std::nullopt, {"hevc_nvenc", "hevc_videotoolbox", "libx265"}},
        {2, {"libx265"}, {}, "libx265", {"hevc_nvenc", "hevc_videotoolbox", "libx265"}},
        {7, {"h264_videotoolbox"}, {}, "h264_videotoolbox", {"h264_nvenc", "h264_videotoolbox"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> tried;
        auto probe = [&](const std::string& name, bool vaapi) {
            EXPECT_FALSE(vaapi);
            tried.push_back(name);
            if (c.throwing.count(name)) throw std::runtime_error("driver gone");
            return c.working.count(name) > 0;
        };
        EXPECT_EQ(first_working_encoder(c.codec, probe), c.chosen) << "codec " << int(c.codec);
        EXPECT_EQ(tried, c.tried) << "codec " << int(c.codec);
    }
}

TEST(EncoderChoiceTest, RealProbeSettlesOnTheSoftwareEncoderHere) {
    // No NVIDIA or Apple encoder runs on this machine; Debian's FFmpeg has libx264.
    EXPECT_EQ(first_working_encoder(1, playback::probe_encoder), "libx264");
}

}  // namespace
}  // namespace ruze::qzm_sender
