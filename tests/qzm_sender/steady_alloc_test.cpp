// Steady playback makes no frame-sized block and takes no page fault on the live threads: a
// looping clip through the program sender task on the real decode (or encode) pipeline, the real
// link with a validated receiver on loopback and its shared-memory ring, while tools are started
// as jobs start them. Once the clip has looped, a few hundred more pictures go out while neither
// the frame pool nor any thread's C++ allocation makes a block of half a picture or more, and the
// video send thread and the pacing thread take no minor fault between one frame and the next,
// the loop starts included (each makes the next pass's decoding threads and takes its prefetched
// frames). The verdict counts pictures and faults, not seconds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "../core/big_allocs.h"
#include "../core/thread_faults.h"
#include "../playback/media.h"
#include "../qzm/qzm_peer.h"
#include "platform/child_process.h"
#include "playback/encoder.h"
#include "core/thread_priority.h"
#include "qzm_sender/program_sender.h"

namespace ruze::qzm_sender {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kW = 320, kH = 240;

// The real link, counting the pictures handed to it and the faults of the threads that hand them.
class CountingLink final : public ForwardingLink {
public:
    using ForwardingLink::ForwardingLink;
    void send_video_frame(std::uint64_t ts, std::span<const std::uint8_t> f) override {
        if (counting && ruze::testing::this_thread_named("video send")) sending.step();
        in_->send_video_frame(ts, f);
        ++pictures;
    }
    void send_encoded_frame(std::uint64_t ts, std::span<const std::uint8_t> au, std::uint8_t flags) override {
        if (counting) pacing.step();
        in_->send_encoded_frame(ts, au, flags);
        ++pictures;
    }
    // On the pacing thread: its frames' sound.
    void send_audio(std::uint64_t ts, std::span<const float> a) override {
        if (counting) pacing.step();
        in_->send_audio(ts, a);
    }

    std::atomic<std::uint64_t> pictures{0};
    std::atomic<bool> counting{false};
    ruze::testing::StepFaults sending, pacing;
};

bool wait_pictures(const CountingLink& link, std::uint64_t n) {
    for (int i = 0; i < 12000 && link.pictures.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return link.pictures.load() >= n;
}

void steady_playback_makes_no_frame_blocks(std::uint8_t codec) {
    static std::atomic<int> n{0};
    SenderIdentity identity{"qzs-steady-" + std::to_string(getpid()) + "-" + std::to_string(n++), kW, kH, 0, 0};
    auto made = qzm::QzmSender::create(sender_config(identity, codec, 4));
    ASSERT_TRUE(std::holds_alternative<qzm::QzmSender>(made));
    qzm::QzmSender sender = std::get<qzm::QzmSender>(made);
    auto link = std::make_shared<CountingLink>(wrap_sender(sender));
    qzmpeer::Peer peer;
    peer.set_target(sender.ctrl_port());
    ASSERT_TRUE(peer.handshake().has_value());
    for (int i = 0; i < 300 && link->udp_receiver_count() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(link->udp_receiver_count(), 1u);

    auto pool = make_nv12_pool(kW, kH);
    ProgramTaskEnv env;
    env.parts.identity = identity;
    env.parts.sender_slot = std::make_shared<core::Locked<LinkPtr>>();
    env.parts.sender_slot->value = link;
    env.parts.detected_encoder = std::make_shared<core::Locked<std::optional<std::string>>>();
    env.parts.create_link = [](const qzm::QzmSenderConfig& c) { return create_link(c); };
    env.parts.find_encoder = [](std::uint8_t c) { return find_qzm_encoder(c); };
    env.codec = codec;
    env.bitrate_kbps = 2000;
    env.gop = 30;
    env.fec_n = 4;
    env.loop_flag = [](const std::string&) { return std::optional<bool>(true); };
    env.volume = [](const std::string&) { return 0.5f; };
    env.emit = [](std::string_view, std::string) {};
    env.log_error = [](const std::string&) {};
    env.raw = run_raw_clip;
    env.encoded = run_encoded_clip_sender;
    env.load_audio = [](const std::string&) {
        std::promise<DecodedClip> none;
        none.set_value(nullptr);
        return none.get_future().share();
    };
    env.frame_pool = pool;
    env.prefetch = pooled_prefetcher(pool);
    env.encoders = std::make_shared<playback::LinkEncoderStore>();
    auto commands = std::make_shared<QzmCommandChannel>();
    std::thread task([commands, env = std::move(env)]() mutable {
        core::raise_thread_priority("[QZM] program sender");  // as the application starts it
        ChannelIo io(commands);
        env.io = &io;
        run_program_sender(std::move(env));
    });

    // A tool starts every 50 ms meanwhile, as jobs start ffmpeg and ffprobe while clips play.
    std::atomic<bool> playing{true};
    std::atomic<int> tools{0};
    std::thread jobs([&] {
        while (playing) {
            pid_t pid = -1;
            if (platform::spawn_child({"/bin/true", {}}, pid) == 0) {
                platform::reap_child(pid);
                ++tools;
            }
            std::this_thread::sleep_for(50ms);
        }
    });

    PlayCmd play;
    play.path = playback::testing::media().av;  // 2 s, 60 pictures, with sound
    play.clip_id = "clip";
    play.frame_rate = std::pair<std::uint32_t, std::uint32_t>{30, 1};
    play.loop_enabled = true;
    commands->send(QzmCommand{play});

    // Warm-up: the first pass and the loop's restart on its prefetched frames.
    const bool warmed = wait_pictures(*link, 90);
    std::uint64_t pool_made = 0, blocks = 0, from = 0, after = 0;
    std::size_t big = 0, largest = 0;
    if (warmed) {
        pool_made = pool->made();
        blocks = core::frame_blocks_made();
        from = link->pictures.load();
        link->counting = true;
        ruze::testing::CountBigAllocs count(playback::nv12_bytes(kW, kH) / 2);
        wait_pictures(*link, from + 240);  // four more passes
        after = link->pictures.load();
        big = count.count();
        largest = count.largest();
    }
    link->counting = false;
    playing = false;
    jobs.join();
    commands->close();
    task.join();
    sender.shutdown();

    ASSERT_TRUE(warmed) << "the clip did not play";
    EXPECT_GE(after - from, 240u);
    EXPECT_GT(pool_made, 0u) << "the pictures did not come from the pool";
    EXPECT_EQ(pool->made(), pool_made) << "the pool made blocks in steady playback";
    EXPECT_EQ(core::frame_blocks_made(), blocks) << "frame blocks were made in steady playback";
    EXPECT_EQ(big, 0u) << "largest: " << largest << " bytes";
    EXPECT_LE(pool->spare(), pool->max_spare());

    // Nearly every frame of the passes counted, from one loop's last to the next's first too; the
    // sound's chunks stand for the pacing thread's frames.
    EXPECT_GT(tools.load(), 10);
    if (codec == 0) {
        EXPECT_GT(link->sending.steps(), (after - from) * 9 / 10);
        // One video send thread for all the passes: a loop start makes no thread (nor its stack's
        // pages), so its interval counts like any other.
        EXPECT_EQ(link->sending.threads(), 1u);
    }
    EXPECT_GT(link->pacing.steps(), (after - from) * 9 / 10);
    if (ruze::testing::kFaultsAreOurs) {
        EXPECT_TRUE(link->sending.steady()) << "video send thread: " << link->sending.summary();
        EXPECT_TRUE(link->pacing.steady()) << "pacing thread: " << link->pacing.summary();
    }
}

TEST(SteadyAllocTest, RawLoopMakesNoFrameBlocks) { steady_playback_makes_no_frame_blocks(0); }

TEST(SteadyAllocTest, EncodedLoopMakesNoFrameBlocks) { steady_playback_makes_no_frame_blocks(1); }

}  // namespace
}  // namespace ruze::qzm_sender
