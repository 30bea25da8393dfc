// The audio sender end to end on loopback: a real link sender, the mixer task on its real clock,
// and the tests' independent receiver reading what arrives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <thread>

#include "playback/audio_cache.h"
#include "qzm_peer.h"
#include "qzm_sender/mixer.h"
#include "qzm_sender/qzm_command.h"

namespace {

using namespace ruze::qzm_sender;
using namespace std::chrono_literals;

struct Block {
    std::uint64_t ts = 0;
    std::vector<float> samples;
};

std::pair<float, float> range(const std::vector<float>& v) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return {*lo, *hi};
}

bool near(float a, float b) { return std::fabs(a - b) < 1e-4f; }

// Every audio call the receiver got from now on, in order, its packets joined, until there are
// four or more and the last one's range is [lo, hi] (or a minute went by: a sender that never
// got there). The edges can cut a block; the blocks inside them are whole.
std::vector<Block> collect_until(qzmpeer::Peer& peer, float lo, float hi) {
    std::map<std::uint32_t, Block> by_seq;
    std::vector<Block> out;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        auto d = peer.recv(50ms);
        if (!d) continue;
        auto p = qzmpeer::parse(d->data(), d->size());
        auto* a = std::get_if<qzmpeer::Audio>(&p);
        if (!a) continue;
        Block& b = by_seq[a->audio_seq];
        b.ts = a->timestamp_ns;
        b.samples.insert(b.samples.end(), a->samples.begin(), a->samples.end());
        out.clear();
        for (auto& [seq, blk] : by_seq) out.push_back(blk);
        if (!out.empty() && out.back().samples.size() < 3200) out.pop_back();
        if (!out.empty() && out.front().samples.size() < 3200) out.erase(out.begin());
        if (out.size() >= 4) {
            auto [l, h] = range(out.back().samples);
            if (near(l, lo) && near(h, hi)) break;
        }
    }
    return out;
}

TEST(AudioSenderLoopback, MixedClipsArriveAtTheirVolumesAndEndingOneLeavesTheOther) {
    ruze::qzm::QzmSenderConfig cfg;
    cfg.name = "qzs-audio-" + std::to_string(getpid());
    cfg.width = 64;
    cfg.height = 36;
    cfg.audio_only = 1;
    cfg.fec_n = 1;
    auto made = ruze::qzm::QzmSender::create(cfg);
    ASSERT_TRUE(std::holds_alternative<ruze::qzm::QzmSender>(made));
    ruze::qzm::QzmSender sender = std::get<ruze::qzm::QzmSender>(made);
    struct Retire {  // its ring leaves /dev/shm with the test, whatever the verdict
        ruze::qzm::QzmSender& s;
        ~Retire() { s.shutdown(); }
    } retire{sender};
    LinkPtr link = wrap_sender(sender);

    qzmpeer::Peer peer("127.0.0.1", 8 << 20);
    peer.set_target(sender.ctrl_port());
    ASSERT_TRUE(peer.handshake());
    for (int i = 0; i < 3000 && link->udp_receiver_count() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(link->udp_receiver_count(), 1u);

    // Two decoded clips in the task's cache: a 1 kHz tone at amplitude 0.5 and a steady 0.1.
    auto cache = std::make_shared<ruze::playback::AudioCache>();
    std::vector<float> tone(48000 * 2 * 20), level(48000 * 2 * 20, 0.1f);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(float(i / 2) * 2.0f * float(M_PI) / 48.0f);
    ruze::playback::audio_cache_insert(*cache, "/tone.wav", std::make_shared<const std::vector<float>>(tone));
    ruze::playback::audio_cache_insert(*cache, "/level.wav", std::make_shared<const std::vector<float>>(level));

    std::mutex vol_mu;
    float tone_volume = 0.5f;
    auto queue = std::make_shared<QzmCommandChannel>();
    std::thread task([&] {
        ChannelIo io(queue);
        auto sources = cache_sources(cache);
        MixerEnv env{link, [](std::string_view, std::string) {},
                     [&](const std::string& id) {
                         std::lock_guard lock(vol_mu);
                         return id == "tone" ? tone_volume : 1.0f;
                     },
                     [](const std::string&) -> std::optional<bool> { return std::nullopt; }, sources.get()};
        run_audio_sender(io, env);
    });
    auto mix = [&](const char* id, const char* path) {
        queue->send(QzmCommand{QzmCommand::MixClip{std::nullopt, path, id, 0.0, 0.0, false}});
    };

    // Each change is heard by the next blocks; how soon does not matter here.
    mix("tone", "/tone.wav");
    auto alone = collect_until(peer, -0.25f, 0.25f);
    mix("level", "/level.wav");
    auto both = collect_until(peer, -0.15f, 0.35f);
    {
        std::lock_guard lock(vol_mu);
        tone_volume = 1.0f;
    }
    auto louder = collect_until(peer, -0.4f, 0.6f);
    queue->send(QzmCommand{QzmCommand::StopMixClip{"tone"}});
    auto rest = collect_until(peer, 0.1f, 0.1f);
    queue->close();
    task.join();

    for (auto* set : {&alone, &both, &louder, &rest}) ASSERT_GE(set->size(), 4u);
    for (auto* set : {&alone, &both, &louder, &rest})
        for (const auto& b : *set) ASSERT_EQ(b.samples.size(), 3200u);
    // Blocks are stamped on the 33.3 ms schedule.
    for (std::size_t i = 1; i < both.size(); ++i) EXPECT_EQ(both[i].ts - both[i - 1].ts, kBlockNs);
    // The tone alone at volume 0.5 (the first block may still be silence).
    auto [lo1, hi1] = range(alone.back().samples);
    EXPECT_TRUE(near(hi1, 0.25f) && near(lo1, -0.25f)) << lo1 << " " << hi1;
    // Both clips sum.
    auto [lo2, hi2] = range(both.back().samples);
    EXPECT_TRUE(near(hi2, 0.35f) && near(lo2, -0.15f)) << lo2 << " " << hi2;
    // The new volume holds from the next block on: no block is half old, half new.
    for (const auto& b : louder) {
        auto [lo, hi] = range(b.samples);
        EXPECT_TRUE((near(hi, 0.35f) && near(lo, -0.15f)) || (near(hi, 0.6f) && near(lo, -0.4f))) << lo << " " << hi;
    }
    auto [lo3, hi3] = range(louder.back().samples);
    EXPECT_TRUE(near(hi3, 0.6f) && near(lo3, -0.4f)) << lo3 << " " << hi3;
    // Ending the tone leaves the steady level alone.
    auto [lo4, hi4] = range(rest.back().samples);
    EXPECT_TRUE(near(hi4, 0.1f) && near(lo4, 0.1f)) << lo4 << " " << hi4;
}

}  // namespace
