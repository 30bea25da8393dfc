// Steady playback on the NDI output makes no frame-sized block and takes no page fault on the
// worker: a looping clip through the worker, its in-process passes and the stand-in runtime.
// Once the clip has looped, a few hundred more pictures go out while no picture block is made,
// no other thread's C++ allocation reaches half a picture, and the worker takes no minor fault
// from one picture to the next, the loop starts included (each takes the pass decoded ahead, and
// once its first picture is out starts the next one's decoding threads). The verdict counts
// pictures and faults, not seconds.
#include "../core/big_allocs.h"
#include "../core/thread_faults.h"
#include "ndi_test_support.h"
#include "output/ndi_worker.h"

namespace ruze::output {
namespace {

using namespace testing;
constexpr std::uint32_t kSteadyW = 320, kSteadyH = 240;

class SteadyAllocTest : public ::testing::Test, public WorkerHarness {
public:
    SteadyAllocTest() : WorkerHarness(log_path(), "Ruze Steady", kSteadyW, kSteadyH) {
        // The worker's level event after each picture with sound marks a picture.
        host.reserve(20000);
        host.on_emit = [this](std::string_view event) {
            if (counting && event == "ndi-audio-level") worker_faults.step();
        };
        config.start_pass = [this](const ClipPassSpec& spec) {
            ++passes;
            return start_clip_pass(spec);
        };
    }
    std::atomic<int> passes{0};
    std::atomic<bool> counting{false};
    ruze::testing::StepFaults worker_faults;
    static fs::path& dir() {
        static fs::path d = unique_temp_dir("output-steady");
        return d;
    }
    static fs::path log_path() {
        static fs::path p = use_test_runtime(dir());
        return p;
    }
    void TearDown() override {
        stop_worker();
        fs::remove_all(dir());
    }
    // Pictures of the clip (its rate is 25; idle black goes at 30).
    std::size_t clip_pictures() {
        std::size_t n = 0;
        for (auto& c : log.all()) n += c["call"] == "video" && c["n"] == 25;
        return n;
    }
    bool wait_pictures(std::size_t n) {
        return log.wait_for([&](auto&) { return clip_pictures() >= n; }, std::chrono::seconds(90));
    }
};

TEST_F(SteadyAllocTest, LoopingClipMakesNoPictureBlocks) {
    const std::string clip = (dir() / "clip.mp4").string();
    make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=48000:duration=2", "-ac", "2", "-pix_fmt", "yuv420p", "-c:v",
                "libx264", "-bf", "0", "-preset", "ultrafast", "-c:a", "aac", clip});
    log.clear();
    start_worker();
    NdiCommand::Play p;
    p.path = clip;
    p.clip_id = "clip";
    p.frame_rate = FrameRate{25, 1};
    p.loop_mode = true;
    send({p});
    ASSERT_TRUE(wait_pictures(75));  // the first pass and the start of the second
    const std::uint64_t warm = core::frame_blocks_made();
    std::size_t big = 0, largest = 0;
    const int passes_before = passes.load();
    counting = true;
    {
        ruze::testing::CountBigAllocs count(std::size_t(kSteadyW) * kSteadyH * 4 / 2);
        ASSERT_TRUE(wait_pictures(75 + 250));  // five more passes
        big = count.count();
        largest = count.largest();
    }
    counting = false;
    EXPECT_EQ(core::frame_blocks_made(), warm) << "picture blocks were made in steady playback";
    EXPECT_EQ(big, 0u) << "largest: " << largest << " bytes";
    EXPECT_GE(passes.load() - passes_before, 4) << "the loop starts were not counted";
    EXPECT_GT(worker_faults.steps(), 200u);
    if (ruze::testing::kFaultsAreOurs) {
        EXPECT_TRUE(worker_faults.steady()) << "NDI worker: " << worker_faults.summary();
    }
}

}  // namespace
}  // namespace ruze::output
