/*
 * Tracks background jobs in one mutex-guarded map from job id to label, kind and a shared
 * StopHandle. Registering a job adds its entry and returns a ticket, whose release or destruction
 * erases the entry. An abort only marks the handle and runs its hook, so a stopped job stays in
 * the map until its ticket goes; that is why the running and registered counts can differ.
 */
#include "ingest/job_registry.h"

#include <unordered_map>

#include <vector>

namespace ruze::ingest {

namespace {

struct JobEntry {
    std::string label;
    JobKind kind;
    std::shared_ptr<StopHandle> stop;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, JobEntry> jobs;
};

// Created on first use and never destroyed, so jobs ending during process teardown still find it.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

std::atomic<std::uint64_t> next_job_id{1};

}  // namespace

const char* job_kind_name(JobKind kind) {
    switch (kind) {
        case JobKind::Proxy: return "proxy";
        case JobKind::Download: return "download";
        case JobKind::Thumb: return "thumb";
    }
    return "proxy";
}

void StopHandle::request_stop() {
    std::function<void()> hook;
    {
        // The hook is copied under the lock but called after it, since the mutex is not recursive
        // and a hook that came back to this handle would deadlock.
        std::lock_guard lock(mutex_);
        source_.request_stop();
        // With no hook installed hook_ran_ stays false, which leaves a hook that arrives later to
        // set_on_abort().
        if (hook_ran_ || !on_abort_) return;
        hook_ran_ = true;
        hook = on_abort_;
    }
    hook();
}

void StopHandle::set_on_abort(std::function<void()> hook) {
    bool run_now = false;
    {
        std::lock_guard lock(mutex_);
        on_abort_ = std::move(hook);
        // Each installed hook gets its own single run, even when an earlier one has already fired.
        hook_ran_ = false;
        if (source_.stop_requested() && on_abort_) {
            hook_ran_ = true;
            run_now = true;
        }
    }
    if (run_now) on_abort_();
}

JobTicket::~JobTicket() { release(); }

void JobTicket::release() {
    if (released_) return;
    released_ = true;
    unregister_job(id_);
}

namespace {
// The caller must hold the registry mutex. Stopped jobs are passed over, so a clip can be
// registered again while its old job winds down.
bool runs_job_of(const Registry& r, std::string_view label) {
    for (const auto& [id, entry] : r.jobs)
        if (entry.label == label && !entry.stop->stop_requested()) return true;
    return false;
}

std::unique_ptr<JobTicket> add_job(JobKind kind, std::string label, bool only_if_idle) {
    auto stop = std::make_shared<StopHandle>();
    std::uint64_t id = 0;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        if (only_if_idle && runs_job_of(r, label)) return nullptr;
        id = next_job_id.fetch_add(1);
        r.jobs.insert_or_assign(id, JobEntry{std::move(label), kind, stop});
    }
    return std::make_unique<JobTicket>(id, std::move(stop));
}
}  // namespace

std::unique_ptr<JobTicket> register_job(JobKind kind, std::string label) {
    return add_job(kind, std::move(label), false);
}

std::unique_ptr<JobTicket> register_job_if_idle(JobKind kind, std::string label) {
    return add_job(kind, std::move(label), true);
}

void unregister_job(std::uint64_t id) {
    auto& r = registry();
    // Declared before the lock guard and so destroyed after it: if this is the last reference, the
    // hook's captures are destroyed with the mutex free.
    std::shared_ptr<StopHandle> released;  // let go outside the lock
    std::lock_guard lock(r.mutex);
    auto it = r.jobs.find(id);
    if (it == r.jobs.end()) return;
    released = std::move(it->second.stop);
    r.jobs.erase(it);
}

std::size_t running_job_count() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::size_t n = 0;
    // The bool adds 0 or 1: three entries with one told to stop give 2.
    for (const auto& [id, entry] : r.jobs) n += !entry.stop->stop_requested();
    return n;
}

std::size_t registered_job_count() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.jobs.size();
}

bool media_has_jobs(std::string_view clip_id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return runs_job_of(r, clip_id);
}

namespace {
template <class Pred>
void abort_matching(Pred pred) {
    // The hooks may kill processes; run them after the registry lock is released so that the
    // registry stays the innermost lock.
    std::vector<std::shared_ptr<StopHandle>> targets;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        for (auto& [id, entry] : r.jobs)
            if (pred(entry)) targets.push_back(entry.stop);
    }
    // The copied pointers keep each handle alive even if its job unregisters meanwhile. Jobs
    // registered after the copy are not told.
    for (auto& s : targets) s->request_stop();
}
}  // namespace

void abort_all_jobs() {
    abort_matching([](const JobEntry&) { return true; });
}

void abort_media_jobs(std::string_view clip_id) {
    abort_matching([clip_id](const JobEntry& e) { return e.label == clip_id; });
}

void abort_media_jobs(std::string_view clip_id, JobKind kind) {
    abort_matching([clip_id, kind](const JobEntry& e) { return e.label == clip_id && e.kind == kind; });
}

void spawn_job(const Executor& executor, JobKind kind, std::string label,
               std::function<void(StopHandle&)> body) {
    // The ticket lives in the task; destroying the task, run or not, unregisters the job.
    std::shared_ptr<JobTicket> ticket = register_job(kind, std::move(label));
    // The ticket is shared because std::function needs a copyable callable, which a captured
    // unique_ptr would prevent.
    executor([ticket, body = std::move(body)]() mutable {
        if (!ticket->stop().stop_requested()) body(ticket->stop());
        // Unregisters now, even if the executor keeps the task object longer; the ticket's
        // destructor then finds nothing left to do.
        ticket->release();
    });
}

}  // namespace ruze::ingest
