// What the outputs were last ordered to play and since when: the video on the program output,
// paused or playing, and the clips in the audio mix. The orders that an output took (fire,
// pause, stop, mix, the remote routes' plays, pauses and stops, live loop and end changes) and
// the outputs' clip ends keep it; a page that starts again after its web process died reads it
// to show what still plays.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ruze::core {

class OnAir {
public:
    using Clock = std::chrono::steady_clock;

    // One play as the outputs were handed it.
    struct Play {
        std::string id;
        double start_secs = 0.0;
        double loop_start_secs = 0.0;       // where a loop starts again: the in point
        std::optional<double> out_secs;     // the live end, when it lies after the in point
        std::optional<double> duration_secs;  // the file's, the end without an out marker
        bool loop = false;
    };
    struct Clip {
        std::string id;
        double position_secs = 0.0;
        bool paused = false;
    };
    struct Status {
        std::optional<Clip> video;
        std::vector<Clip> mix;  // in the order they went in
    };

    void play_video(const Play& p, Clock::time_point now = Clock::now()) {
        std::lock_guard lock(mutex_);
        video_ = Entry{p, now, false};
    }
    void pause_video(Clock::time_point now = Clock::now()) {
        std::lock_guard lock(mutex_);
        if (!video_ || video_->paused) return;
        rebase(*video_, now);
        video_->paused = true;
    }
    void stop_video() {
        std::lock_guard lock(mutex_);
        video_.reset();
    }
    void mix(const Play& p, Clock::time_point now = Clock::now()) {
        std::lock_guard lock(mutex_);
        std::erase_if(mix_, [&](const Entry& e) { return e.play.id == p.id; });
        mix_.push_back(Entry{p, now, false});
    }
    void stop_mix(const std::string& id) {
        std::lock_guard lock(mutex_);
        std::erase_if(mix_, [&](const Entry& e) { return e.play.id == id; });
    }
    void stop_mix() {
        std::lock_guard lock(mutex_);
        mix_.clear();
    }
    // A live change of a clip's loop flag: the clip on air follows it from now on.
    void set_loop(const std::string& id, bool loop, Clock::time_point now = Clock::now()) {
        std::lock_guard lock(mutex_);
        for (Entry* e : entries_of(id)) {
            rebase(*e, now);
            e->play.loop = loop;
        }
    }
    // A live end for the video on air (none: it plays to its file's end).
    void set_video_end(const std::string& id, std::optional<double> out_secs, Clock::time_point now = Clock::now()) {
        std::lock_guard lock(mutex_);
        if (!video_ || video_->play.id != id) return;
        rebase(*video_, now);
        video_->play.out_secs = out_secs;
    }
    // A clip that reached its end (or failed) on an output leaves the record.
    void ended(const std::string& id) {
        std::lock_guard lock(mutex_);
        if (video_ && video_->play.id == id) video_.reset();
        std::erase_if(mix_, [&](const Entry& e) { return e.play.id == id; });
    }
    void stop_all() {
        std::lock_guard lock(mutex_);
        video_.reset();
        mix_.clear();
    }

    Status status(Clock::time_point now = Clock::now()) const {
        std::lock_guard lock(mutex_);
        Status s;
        if (video_) s.video = Clip{video_->play.id, position(*video_, now), video_->paused};
        for (const Entry& e : mix_) s.mix.push_back(Clip{e.play.id, position(e, now), false});
        return s;
    }

    // The page's web process died: the next page to load is one loaded again.
    void page_process_died() {
        std::lock_guard lock(mutex_);
        ++page_deaths_;
    }
    // A page has loaded; true when a web process died since the one before it (or since the
    // start, for a first page that never loaded): that page is the one loaded again.
    bool page_loaded() {
        std::lock_guard lock(mutex_);
        return std::exchange(page_deaths_seen_, page_deaths_) != page_deaths_;
    }

private:
    struct Entry {
        Play play;             // start_secs: the position at `since`; while paused, the paused position
        Clock::time_point since;
        bool paused = false;
    };
    std::vector<Entry*> entries_of(const std::string& id) {
        std::vector<Entry*> out;
        if (video_ && video_->play.id == id) out.push_back(&*video_);
        for (Entry& e : mix_)
            if (e.play.id == id) out.push_back(&e);
        return out;
    }
    static void rebase(Entry& e, Clock::time_point now) {
        e.play.start_secs = position(e, now);
        e.since = now;
    }
    // The position the outputs have reached by now: a looping clip starts again at its in point
    // each time it reaches its end; any other stays at its end until the outputs report it.
    static double position(const Entry& e, Clock::time_point now) {
        const Play& p = e.play;
        double pos = p.start_secs;
        if (!e.paused) pos += std::max(0.0, std::chrono::duration<double>(now - e.since).count());
        const std::optional<double> end = p.out_secs ? p.out_secs : p.duration_secs;
        if (!end || pos < *end) return pos;
        if (p.loop && *end > p.loop_start_secs) return p.loop_start_secs + std::fmod(pos - *end, *end - p.loop_start_secs);
        return std::max(0.0, *end);
    }

    mutable std::mutex mutex_;
    std::optional<Entry> video_;
    std::vector<Entry> mix_;
    std::uint64_t page_deaths_ = 0;
    std::uint64_t page_deaths_seen_ = 0;
};

}  // namespace ruze::core
