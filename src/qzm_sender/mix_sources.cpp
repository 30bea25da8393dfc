#include "qzm_sender/mix_sources.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/detached_threads.h"
#include "core/thread_priority.h"
#include "playback/audio_cache.h"
#include "playback/audio_stream.h"

namespace ruze::qzm_sender {

namespace {

// The receiving end of one streaming decode. Dropping it closes the channel, so that the stream
// thread stops at its next send. The block in hand is read in place; a block let go here is a
// few tens of kilobytes, well below what the allocator maps and unmaps on its own.
class DecoderStream final : public SampleStream {
public:
    explicit DecoderStream(std::shared_ptr<playback::AudioStreamChannel> ch) : ch_(std::move(ch)) {}
    ~DecoderStream() override { ch_->close(); }
    std::size_t take(float* out, std::size_t n) override {
        std::size_t done = 0;
        while (done < n) {
            if (at_ == block_.size()) {
                if (!next_block()) break;
                continue;
            }
            const std::size_t k = std::min(n - done, block_.size() - at_);
            if (out) std::memcpy(out + done, block_.data() + at_, k * sizeof(float));
            at_ += k;
            done += k;
        }
        return done;
    }
    bool finished() const override { return ended_ && at_ == block_.size(); }

private:
    bool next_block() {
        if (ended_) return false;
        std::optional<playback::AudioStreamItem> item = ch_->try_receive();
        // What was queued before a close is still there to take: a second look once closed.
        if (!item && ch_->closed()) {
            item = ch_->try_receive();
            if (!item) ended_ = true;
        }
        if (!item) return false;
        if (item->end) {
            ended_ = true;
            return false;
        }
        block_ = std::move(item->block);
        at_ = 0;
        return true;
    }

    std::shared_ptr<playback::AudioStreamChannel> ch_;
    std::vector<float> block_;
    std::size_t at_ = 0;
    bool ended_ = false;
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
                // Counted by the cache before anything else, so that its stop waits for this one.
                playback::AudioCache::WorkerTicket ticket(*cache);
                // Started by the real-time mixer, whose scheduling it would inherit: a decoder at
                // the mixer's own real-time priority keeps it off its core until it blocks.
                core::raise_thread_priority("[QZM] audio stream", false);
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
