#include "qzm_sender/mix_sources.h"

#include <system_error>
#include <thread>

#include "core/detached_threads.h"
#include "playback/audio_cache.h"
#include "playback/audio_stream.h"

namespace ruze::qzm_sender {

namespace {

// The receiving end of one streaming decode. Dropping it closes the channel, so that the stream
// thread stops at its next send.
class DecoderStream final : public SampleStream {
public:
    explicit DecoderStream(std::shared_ptr<playback::AudioStreamChannel> ch) : ch_(std::move(ch)) {}
    ~DecoderStream() override { ch_->close(); }
    bool poll(std::vector<float>& out) override {
        // A second look once the channel reads as closed: what was queued before the close is
        // still there to take.
        for (int look = 0; look < 2; ++look) {
            while (auto item = ch_->try_receive()) {
                if (item->end) return true;
                out.insert(out.end(), item->block.begin(), item->block.end());
            }
            if (!ch_->closed()) return false;
        }
        return true;
    }

private:
    std::shared_ptr<playback::AudioStreamChannel> ch_;
};

class CacheSources final : public MixSources {
public:
    explicit CacheSources(std::shared_ptr<playback::AudioCache> cache) : cache_(std::move(cache)) {}
    DecodedClip cached(const std::string& path) override { return playback::audio_cache_get(*cache_, path); }
    std::unique_ptr<SampleStream> stream(const std::string& path, std::uint64_t start, std::optional<double> duration,
                                         std::size_t capacity) override {
        auto ch = std::make_shared<playback::AudioStreamChannel>(capacity);
        try {
            core::start_detached("audio stream", [path, cache = cache_, ch, start, duration] {
                playback::audio_stream_thread_main(path, cache, ch, start, duration);
            });
        } catch (const std::system_error&) {
            ch->close();  // no thread: a stream that yields nothing, so the clip ends at once
        }
        return std::make_unique<DecoderStream>(std::move(ch));
    }

private:
    std::shared_ptr<playback::AudioCache> cache_;
};

}  // namespace

std::unique_ptr<MixSources> cache_sources(std::shared_ptr<playback::AudioCache> cache) {
    return std::make_unique<CacheSources>(std::move(cache));
}

}  // namespace ruze::qzm_sender
