#include "qzm_sender/mix_sources.h"

#include <future>

#include "playback/audio_cache.h"

namespace ruze::qzm_sender {

namespace {

class DecodeStream final : public SampleStream {
public:
    DecodeStream(std::shared_future<DecodedClip> whole, std::uint64_t start, std::optional<double> duration)
        : whole_(std::move(whole)), start_(start), duration_(duration) {}
    bool poll(std::vector<float>& out) override {
        if (done_) return true;
        if (whole_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
        done_ = true;
        const DecodedClip clip = whole_.get();
        if (!clip || start_ >= clip->size()) return true;
        std::uint64_t stop = clip->size();
        if (duration_) stop = std::min<std::uint64_t>(stop, start_ + sample_index(*duration_));
        out.insert(out.end(), clip->begin() + std::ptrdiff_t(start_), clip->begin() + std::ptrdiff_t(stop));
        return true;
    }

private:
    std::shared_future<DecodedClip> whole_;
    std::uint64_t start_;
    std::optional<double> duration_;
    bool done_ = false;
};

class CacheSources final : public MixSources {
public:
    explicit CacheSources(std::shared_ptr<playback::AudioCache> cache) : cache_(std::move(cache)) {}
    DecodedClip cached(const std::string& path) override { return playback::audio_cache_get(*cache_, path); }
    std::unique_ptr<SampleStream> stream(const std::string& path, std::uint64_t start, std::optional<double> duration,
                                         std::size_t) override {
        return std::make_unique<DecodeStream>(playback::request_audio(cache_, path), start, duration);
    }

private:
    std::shared_ptr<playback::AudioCache> cache_;
};

}  // namespace

std::unique_ptr<MixSources> cache_sources(std::shared_ptr<playback::AudioCache> cache) {
    return std::make_unique<CacheSources>(std::move(cache));
}

}  // namespace ruze::qzm_sender
