// The process-wide registry of running background jobs: counted at exit, aborted on request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace ruze::ingest {

enum class JobKind : std::uint8_t { Proxy = 0, Download = 1, Thumb = 2 };

// "proxy", "download", "thumb"
const char* job_kind_name(JobKind kind);

// What a job's task is told when it should stop. The body polls stop_requested() (or hands token()
// down to the tool runner) at its waiting points; a job that runs a child process may also install
// on_abort to kill the child's process group, so that a wait on the child returns at once.
class StopHandle {
public:
    bool stop_requested() const { return source_.stop_requested(); }
    std::stop_token token() const { return source_.get_token(); }
    // Marks the job as told to stop and runs the abort hook once. Later calls do nothing.
    void request_stop();
    // Installs (or clears, with an empty function) the hook. When the stop was already requested
    // the new hook runs at once, so a child started just after an abort is still killed.
    void set_on_abort(std::function<void()> hook);

private:
    std::stop_source source_;
    std::mutex mutex_;
    std::function<void()> on_abort_;
    bool hook_ran_ = false;
};

// A job's membership in the registry: registered on creation, removed when the ticket is destroyed
// (or release() is called), however the job ends.
class JobTicket {
public:
    JobTicket(std::uint64_t id, std::shared_ptr<StopHandle> stop) : id_(id), stop_(std::move(stop)) {}
    JobTicket(const JobTicket&) = delete;
    JobTicket& operator=(const JobTicket&) = delete;
    ~JobTicket();
    std::uint64_t id() const { return id_; }
    StopHandle& stop() { return *stop_; }
    const std::shared_ptr<StopHandle>& stop_handle() const { return stop_; }
    void release();

private:
    std::uint64_t id_;
    std::shared_ptr<StopHandle> stop_;
    bool released_ = false;
};

// Takes the next job id (1, 2, 3, ...) and records the job under it with its label (the clip id)
// and kind. The entry stays until the ticket goes away.
std::unique_ptr<JobTicket> register_job(JobKind kind, std::string label);

// register_job unless a job of the clip runs or will run (as media_has_jobs tells): the look and
// the registration are one step, so two callers at once register one job. Null when one runs.
std::unique_ptr<JobTicket> register_job_if_idle(JobKind kind, std::string label);

// Removes the entry of that job id if it is there.
void unregister_job(std::uint64_t id);

// The jobs that still run or will run: a job told to stop is not counted, even while it waits
// in a lane's queue to be let go or its tool is being killed.
std::size_t running_job_count();

// Every entry, jobs told to stop included: zero once every job's task has ended (the wind-down
// at exit waits for that).
std::size_t registered_job_count();

// Whether a job of the clip runs or will run (one told to stop does not count).
bool media_has_jobs(std::string_view clip_id);

// Tells every registered job to stop; returns without waiting. Entries leave when the jobs end.
void abort_all_jobs();

// Tells every job whose label equals the clip id (byte for byte) to stop.
void abort_media_jobs(std::string_view clip_id);
// The same, only for the clip's jobs of one kind.
void abort_media_jobs(std::string_view clip_id, JobKind kind);

// Runs a job on an executor: registers it first, then hands the executor a task that runs body
// unless the job was told to stop before it began, and unregisters when the task ends or is
// discarded without running.
using Executor = std::function<void(std::function<void()>)>;
void spawn_job(const Executor& executor, JobKind kind, std::string label,
               std::function<void(StopHandle&)> body);

}  // namespace ruze::ingest
