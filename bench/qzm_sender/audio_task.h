// What the audio benchmarks share: one audio sender task on the real command queue, cache and
// streaming decoder, sending to a link of the benchmark's own; and p50/p99/max of a sample.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "playback/audio_cache.h"
#include "qzm_sender/mixer.h"

namespace ruze::qzm_sender {

template <class Link>
struct AudioTask {
    std::shared_ptr<playback::AudioCache> cache = std::make_shared<playback::AudioCache>();
    std::shared_ptr<Link> link = std::make_shared<Link>();
    std::shared_ptr<QzmCommandChannel> queue = std::make_shared<QzmCommandChannel>();
    std::thread task;
    AudioTask() {
        task = std::thread([this] {
            ChannelIo io(queue);
            auto sources = cache_sources(cache);
            MixerEnv env{link, [](std::string_view, std::string) {}, [](const std::string&) { return 1.0f; },
                         [](const std::string&) -> std::optional<bool> { return std::nullopt; }, sources.get()};
            run_audio_sender(io, env);
        });
    }
    ~AudioTask() {
        queue->close();
        task.join();
        cache->stop_workers(std::chrono::seconds(30));
    }
    AudioTask(const AudioTask&) = delete;
    AudioTask& operator=(const AudioTask&) = delete;
};

inline double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p / 100.0 * double(v.size())))];
}

inline void print_ms(const char* what, const std::vector<double>& ms, int width = 26) {
    std::printf("  %-*s p50 %7.2f  p99 %7.2f  max %7.2f ms\n", width, what, percentile(ms, 50), percentile(ms, 99),
                percentile(ms, 100));
}

}  // namespace ruze::qzm_sender
