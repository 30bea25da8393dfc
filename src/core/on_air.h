// What the outputs were last ordered to play and since when: the video on the program output,
// paused or playing, and the clips in the audio mix. The orders (fire, pause, stop, mix, the
// remote routes' plays and stops) and the outputs' clip ends keep it; a page that starts again
// after its web process died reads it to show what still plays.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ruze::core {

class OnAir {
public:
    using Clock = std::chrono::steady_clock;

    struct Clip {
        std::string id;
        double position_secs = 0.0;
        bool paused = false;
    };
    struct Status {
        std::optional<Clip> video;
        std::vector<Clip> mix;  // in the order they went in
    };

    void play_video(const std::string& id, double start_secs, Clock::time_point now = Clock::now()) {
        std::lock_guard lock(mutex_);
        video_ = Entry{id, start_secs, now, false};
    }
    void pause_video(Clock::time_point now = Clock::now()) {
        std::lock_guard lock(mutex_);
        if (!video_ || video_->paused) return;
        video_->start_secs = position(*video_, now);
        video_->paused = true;
    }
    void stop_video() {
        std::lock_guard lock(mutex_);
        video_.reset();
    }
    void mix(const std::string& id, double start_secs, Clock::time_point now = Clock::now()) {
        std::lock_guard lock(mutex_);
        std::erase_if(mix_, [&](const Entry& e) { return e.id == id; });
        mix_.push_back(Entry{id, start_secs, now, false});
    }
    void stop_mix(const std::string& id) {
        std::lock_guard lock(mutex_);
        std::erase_if(mix_, [&](const Entry& e) { return e.id == id; });
    }
    void stop_mix() {
        std::lock_guard lock(mutex_);
        mix_.clear();
    }
    // A clip that reached its end (or failed) on an output leaves the record.
    void ended(const std::string& id) {
        std::lock_guard lock(mutex_);
        if (video_ && video_->id == id) video_.reset();
        std::erase_if(mix_, [&](const Entry& e) { return e.id == id; });
    }
    void stop_all() {
        std::lock_guard lock(mutex_);
        video_.reset();
        mix_.clear();
    }

    Status status(Clock::time_point now = Clock::now()) const {
        std::lock_guard lock(mutex_);
        Status s;
        if (video_) s.video = Clip{video_->id, position(*video_, now), video_->paused};
        for (const Entry& e : mix_) s.mix.push_back(Clip{e.id, position(e, now), false});
        return s;
    }

    // Counts the page's loads; answers the number of this one (1 for the first).
    std::uint64_t page_loaded() {
        std::lock_guard lock(mutex_);
        return ++page_loads_;
    }

private:
    struct Entry {
        std::string id;
        double start_secs = 0.0;  // position at `since`; while paused, the paused position
        Clock::time_point since;
        bool paused = false;
    };
    static double position(const Entry& e, Clock::time_point now) {
        if (e.paused) return e.start_secs;
        const double run = std::chrono::duration<double>(now - e.since).count();
        return e.start_secs + std::max(0.0, run);
    }

    mutable std::mutex mutex_;
    std::optional<Entry> video_;
    std::vector<Entry> mix_;
    std::uint64_t page_loads_ = 0;
};

}  // namespace ruze::core
