// One piece of work per clip at a time: two proxy runs (or two downloads) of one clip would
// write the same files.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "ingest/job_registry.h"

namespace ruze::ingest {

class ClipGate {
public:
    enum class Entry {
        Wait,     // queue behind the work that holds the clip
        Restart,  // stop the holder and every earlier waiter, then take over
    };

    // Blocks until this job holds the clip, or answers false once the job is told to stop (by
    // an abort, or by a later Restart). The StopHandle must outlive the hold.
    bool acquire(const std::string& clip_id, StopHandle& stop, Entry entry);
    void release(const std::string& clip_id, const StopHandle& stop);

    // Holds the clip for the scope; held() says whether acquire succeeded.
    class Hold {
    public:
        Hold(ClipGate& gate, const std::string& clip_id, StopHandle& stop, Entry entry)
            : gate_(gate), id_(clip_id), stop_(stop), held_(gate.acquire(clip_id, stop, entry)) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() {
            if (held_) gate_.release(id_, stop_);
        }
        bool held() const { return held_; }

    private:
        ClipGate& gate_;
        std::string id_;
        StopHandle& stop_;
        bool held_;
    };

private:
    struct Clip {
        StopHandle* holder = nullptr;
        std::deque<StopHandle*> waiting;
    };
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, Clip> clips_;
};

// The gates of proxy runs and of downloads; never destroyed, jobs may end during teardown.
ClipGate& proxy_gate();
ClipGate& download_gate();

}  // namespace ruze::ingest
