#include "ingest/clip_gate.h"

#include <algorithm>
#include <chrono>

namespace ruze::ingest {

bool ClipGate::acquire(const std::string& clip_id, StopHandle& stop, Entry entry) {
    std::unique_lock lock(mutex_);
    Clip& clip = clips_[clip_id];
    if (entry == Entry::Restart) {
        // Under the lock: a holder cannot let go (and its handle cannot go away) meanwhile.
        if (clip.holder) clip.holder->request_stop();
        for (StopHandle* s : clip.waiting) s->request_stop();
    }
    clip.waiting.push_back(&stop);
    for (;;) {
        Clip& c = clips_[clip_id];
        if (stop.stop_requested()) {
            std::erase(c.waiting, &stop);
            if (!c.holder && c.waiting.empty()) clips_.erase(clip_id);
            lock.unlock();
            cv_.notify_all();
            return false;
        }
        if (!c.holder && !c.waiting.empty() && c.waiting.front() == &stop) {
            c.waiting.pop_front();
            c.holder = &stop;
            return true;
        }
        // A stop request does not signal the condition: look again now and then.
        cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
}

void ClipGate::release(const std::string& clip_id, const StopHandle& stop) {
    {
        std::lock_guard lock(mutex_);
        auto it = clips_.find(clip_id);
        if (it == clips_.end() || it->second.holder != &stop) return;
        it->second.holder = nullptr;
        if (it->second.waiting.empty()) clips_.erase(it);
    }
    cv_.notify_all();
}

ClipGate& proxy_gate() {
    static ClipGate* g = new ClipGate;
    return *g;
}

ClipGate& download_gate() {
    static ClipGate* g = new ClipGate;
    return *g;
}

}  // namespace ruze::ingest
