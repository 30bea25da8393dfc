// The audio sender's timing and cost: block send times against the ideal absolute schedule
// (jitter p50/p99/max and drift at the end), and the mixer's CPU time per block with 1, 4 and 16
// clips beside a plain copy of the same samples.
//   qzm_sender_mixer_bench [--seconds S] [--full]   (default 30 s of blocks; --full: 10 minutes)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>

#include "qzm_sender/mixer.h"
#include "sound_only_link.h"
#include "qzm_sender/qzm_command.h"

using namespace ruze::qzm_sender;
using Clock = std::chrono::steady_clock;

namespace {

// A link that only notes when each block was handed over; someone "listens", so the loop never
// goes quiet.
class TimingLink : public SoundOnlyLink {
public:
    // Appended on the sender's thread and read only after that thread is joined, so it needs no
    // lock. The position in it serves as the block number when lateness is worked out.
    std::vector<Clock::time_point> sent;
    void send_audio(std::uint64_t, std::span<const float>) override { sent.push_back(Clock::now()); }
};

// Every name resolves to the one clip in memory, so neither disk nor decoder enters the figures.
class MemorySources : public MixSources {
public:
    // 30 s of stereo at 48 kHz, 2,880,000 floats or 900 blocks of 3,200, so a run of 3,000 blocks
    // is longer than the clip and relies on looping.
    DecodedClip clip = std::make_shared<const std::vector<float>>(48000 * 2 * 30, 0.01f);
    DecodedClip cached(const std::string&) override { return clip; }
    std::unique_ptr<SampleStream> stream(const std::string&, std::uint64_t, std::optional<double>,
                                         std::size_t) override {
        return nullptr;
    }
};

// Sorts its own copy, so the caller's samples keep their send order and the last one can still be
// read as the drift. The index is cut to a whole number and held to the last element: of 10
// samples, p50 takes index 5, p99 index 9, and p100 gives 10, held to 9.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p / 100.0 * double(v.size())))];
}

// The link is shared, but sources is a bare pointer: it must outlive whatever uses the returned
// environment.
MixerEnv env_for(std::shared_ptr<QzmLink> link, MixSources* sources) {
    return MixerEnv{std::move(link), [](std::string_view, std::string) {}, [](const std::string&) { return 0.8f; },
                    [](const std::string&) -> std::optional<bool> { return true; }, sources};
}

void schedule(double seconds) {
    auto link = std::make_shared<TimingLink>();
    MemorySources sources;
    auto queue = std::make_shared<QzmCommandChannel>();
    Clock::time_point start;
    std::thread task([&] {
        ChannelIo io(queue);
        // Read before the sender runs, so its setup time counts as lateness. The join below makes
        // this write visible to the reporting code.
        start = io.now();
        run_audio_sender(io, env_for(link, &sources));
    });
    queue->send(QzmCommand{QzmCommand::Play{std::nullopt, "/loop.wav", "loop", 0, 0, std::nullopt, true, true}});
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Closing the queue is the only end signal the task gets; join waits for run_audio_sender to
    // return.
    queue->close();
    task.join();
    std::vector<double> late_ms;
    for (std::size_t j = 0; j < link->sent.size(); ++j) {
        // Each ideal time is computed from the start, not from the previous send, so one late
        // block does not shift the next: block 30 is due at 999,999,990 ns.
        auto ideal = start + std::chrono::nanoseconds(j * kBlockNs);
        late_ms.push_back(std::chrono::duration<double, std::milli>(link->sent[j] - ideal).count());
    }
    std::printf("audio blocks: %zu over %.0f s; send time minus ideal (start + j x 33,333,333 ns), ms\n",
                link->sent.size(), seconds);
    std::printf("  %-24s p50 %8.3f  p99 %8.3f  max %8.3f\n", "this loop", pct(late_ms, 50), pct(late_ms, 99),
                pct(late_ms, 100));
    std::printf("  %-24s p50 %8.3f  p99 %8.3f  max %8.3f\n", "ideal schedule", 0.0, 0.0, 0.0);
    std::printf("  drift at the last block: %.3f ms (a lateness, not carried on: each block keeps its own deadline)\n",
                late_ms.empty() ? 0.0 : late_ms.back());
}

// Drives the mixer directly on this thread, without queue or sleeps, so waiting stays out of the
// cost.
void cpu_per_block() {
    std::printf("mixer CPU per block (3,200 floats, every clip cached and looping), us\n");
    for (int clips : {1, 4, 16}) {
        auto link = std::make_shared<TimingLink>();
        MemorySources sources;
        AudioMixer mixer(env_for(link, &sources), Clock::now());
        mixer.on_command(QzmCommand{QzmCommand::Play{std::nullopt, "/main", "main", 0, 0, std::nullopt, true, true}},
                         Clock::now());
        // Starts at 1 because the main clip counts as one: for 4 clips this adds m1, m2 and m3.
        for (int c = 1; c < clips; ++c)
            mixer.on_command(QzmCommand{QzmCommand::MixClip{std::nullopt, "/m" + std::to_string(c),
                                                            "m" + std::to_string(c), 0, 0, true}},
                             Clock::now());
        const int blocks = 3000;
        std::vector<double> us;
        for (int i = 0; i < blocks; ++i) {
            auto t0 = Clock::now();
            mixer.on_deadline(t0);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        // Reference: copying the same samples once per clip into a block.
        std::vector<float> out(3200), src(3200, 0.5f);
        std::vector<double> ref;
        for (int i = 0; i < blocks; ++i) {
            auto t0 = Clock::now();
            for (int c = 0; c < clips; ++c) std::memcpy(out.data(), src.data(), sizeof(float) * 3200);
            // Makes the compiler assume the buffer is read here; otherwise it could drop the
            // copying and time nothing.
            asm volatile("" : : "r"(out.data()) : "memory");
            ref.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        std::printf("  %2d clip(s): p50 %7.2f  p99 %7.2f  max %8.2f   | memcpy x%-2d p50 %6.2f  p99 %6.2f\n", clips,
                    pct(us, 50), pct(us, 99), pct(us, 100), clips, pct(ref, 50), pct(ref, 99));
    }
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 30;
    // Later options win, so "--full --seconds 5" runs 5 s. Unknown options, and --seconds without
    // a value, are ignored.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--full")) seconds = 600;
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atof(argv[++i]);
    }
    cpu_per_block();
    schedule(seconds);
    return 0;
}
