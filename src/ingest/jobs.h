// Background media jobs (import, proxy, regeneration, thumbnails) and the commands that start them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ingest/job_registry.h"
#include "ingest/job_runner.h"
#include "model/records.h"
#include "platform/result.h"
#include "core/app_state.h"
#include "core/host.h"

namespace ruze::ingest {

// What every job needs to reach the library and the page.
struct JobEnv {
    std::shared_ptr<core::Library> library;
    core::Host* host = nullptr;  // outlives the jobs: they are aborted before the host goes
    Executor executor;           // the quick lane (the application's job lanes), and any lane left empty
    Executor proxies;            // proxy encodes
    Executor downloads;          // downloads
    Executor tasks;              // short follow-up work of a job (progress saves); empty: executor
    PauseTimer* pauses = nullptr;  // where a job waits to try a step again; none: the application's

    const Executor& lane(Lane l) const {
        const Executor& e = l == Lane::Proxy ? proxies : l == Lane::Download ? downloads : executor;
        return e ? e : executor;
    }
    void post_task(std::function<void()> fn) const { tasks ? tasks(std::move(fn)) : executor(std::move(fn)); }
};

// A job's passage through the lanes: each stage runs on its lane and gives its slot back when it
// ends, so a clip's quick steps never wait behind another clip's encode or download. The job
// stays registered (counted at exit, abortable) from spawn_flow until its last stage has ended or
// was dropped unrun; a stage whose job was told to stop before it began does not run.
class JobFlow {
public:
    using Stage = std::function<void(const JobFlow&)>;
    StopHandle& stop() const { return ticket_->stop(); }
    bool stopped() const { return ticket_->stop().stop_requested(); }
    const JobEnv& env() const { return env_; }
    // Queues the job's next stage at the back of the lane.
    void then(Lane lane, Stage stage) const;
    // The same after a pause, during which the job holds no slot (and stays counted, abortable).
    void then_after(std::chrono::milliseconds pause, Lane lane, Stage stage) const;

private:
    friend void spawn_flow(const JobEnv&, Lane, JobKind, std::string, Stage);
    friend bool spawn_flow_if_idle(const JobEnv&, Lane, JobKind, std::string, Stage);
    JobFlow(std::shared_ptr<JobTicket> ticket, JobEnv env) : ticket_(std::move(ticket)), env_(std::move(env)) {}
    std::shared_ptr<JobTicket> ticket_;
    JobEnv env_;
};

// Registers a job of that kind labelled with the clip id and queues its first stage.
void spawn_flow(const JobEnv& env, Lane first, JobKind kind, std::string label, JobFlow::Stage stage);
// The same unless a job of the clip runs or will run already (the look and the registration are
// one step, so two drops at once start one job); false when one does.
bool spawn_flow_if_idle(const JobEnv& env, Lane first, JobKind kind, std::string label, JobFlow::Stage stage);

// A step's failure that may pass when the step is tried again: a run stopped at one of its limits,
// or a tool that did not start (its start error's text says which).
bool may_pass(const platform::Error& error);

// What a file was when it was looked at: a file that changes between two looks is still being
// written (a recording, a copy), and is looked at again until it stops changing.
struct FileStamp {
    bool exists = false;  // as a regular file
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const std::string& path);
// How much longer a file must be left alone to count as settled: none once it was last written to
// at least `settle` ago (or its time lies ahead).
std::optional<std::chrono::milliseconds> unsettled_for(
    const FileStamp& stamp, std::chrono::milliseconds settle,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Whether the clip lacks what probing its file gives: a duration for a file's clip, a picture size
// for a link's. Such a clip is probed again at every start and when its path is dropped again.
bool needs_metadata(const model::MediaItem& m);

// The work on a clip's file, by an import or after a download: the probe, the decode test, the
// thumbnail or the peaks, the first write into the clip, then the proxy when one is due. A
// download's file (a link's kind) goes without the import's standard-error lines.
struct FileWork {
    std::string clip_id;
    std::string path;
    model::Settings settings;
    model::MediaKind kind = model::MediaKind::LocalVideo;  // the clip's: a link's kind for a download's file
    bool quiet_if_missing = false;  // a second look at a file that is gone ends without a word
    std::optional<FileStamp> seen = std::nullopt;  // the file as last looked at (the drop, the download's end)
    std::size_t retries = 0;        // tries again in a row of a step that failed for a reason that can pass
    std::size_t follows = 0;        // looks again at a file that kept changing
    bool marked = false;            // an earlier look marked the clip as proxying (its proxy was due)
};

// Job bodies, each started in its first lane; each writes its result into the clip found again
// by id. A step that fails for a reason that can pass is tried again after the pauses of
// tool_limits(), and the operator is told once when it finally fails.
void import_media_job(const JobFlow& job, FileWork work);
// Starts import_media_job for the clip in the quick lane, as a "proxy" job labelled with its id.
void spawn_import_job(const JobEnv& env, FileWork work);
// With check_first (the clip's kind), the job first probes the source and makes a proxy only when
// its format needs one, marking the clip as proxying then.
void run_proxy_job(const JobFlow& job, const std::string& clip_id, const std::string& source,
                   const model::Settings& settings, std::optional<model::MediaKind> check_first = std::nullopt,
                   std::size_t retries = 0);
// The regenerations try a step again as the import does; retries counts the tries in a row.
void run_proxy_regeneration(const JobFlow& job, const std::string& clip_id, const std::string& source,
                            const std::optional<std::string>& old_proxy, const model::Settings& settings,
                            std::size_t retries = 0);
void run_thumbnail_regeneration(const JobFlow& job, const std::string& clip_id, const std::string& source,
                                std::optional<double> duration, const model::Settings& settings,
                                std::size_t retries = 0);
void run_thumbnail_at(const JobFlow& job, const std::string& clip_id, const std::string& source, double secs,
                      const model::Settings& settings, std::size_t retries = 0);

// A step's failure that a time limit ended reaches the operator as a notice from source (the
// other failures only in the job's lines and the clip's record).
void notify_if_out_of_time(const JobEnv& env, const char* source, const platform::Error& error);

// The decode test for a job: out of time, the file counts as not directly decodable (the proxy's
// own run then tells whether it can be read), with a line and a notice unless the job was stopped.
bool decodable_for_job(const JobEnv& env, const std::string& path, const StopHandle& stop);

// Starts run_proxy_job for the clip, labelled with its id.
void spawn_proxy_job(const JobEnv& env, const std::string& clip_id, const std::string& source,
                     model::Settings settings);

// A stale clip put back into a scene is live again, and the work that leaving its last scene
// stopped starts again: an interrupted download (its progress back at 0), or the proxy of a file
// that has none, when its format needs one. Call under the library lock, and start_rejoined_work
// with the answer once the lock is released.
struct RejoinedWork {
    enum class Kind { None, Download, Proxy, Import } kind = Kind::None;
    std::string source;  // the link to download, or the file to proxy or to import again
    model::MediaKind media_kind = model::MediaKind::LocalVideo;
};
RejoinedWork rejoin_scene(model::MediaItem& m);
// What a clip's path dropped again starts: the rejoined work of a stale clip, or else the import
// of a file whose metadata is missing (when no job of the clip runs).
RejoinedWork drop_again(model::MediaItem& m);
void start_rejoined_work(const JobEnv& env, const std::string& clip_id, const RejoinedWork& work,
                         model::Settings settings);

// The clip's display name and kind as add_local_media derives them from the path.
std::string media_name_for_path(const std::string& path);
model::MediaKind media_kind_for_path(const std::string& path);

// Commands. Each checks under the library lock, copies what its job needs and returns at once.
// add_local_media answers the new clip (or the existing clip with that source); a path that is no
// regular file once links are followed (a folder, a pipe, a device, a loop of links) is refused
// with "not a regular file: {}".
platform::Result<model::MediaItem> add_local_media(core::AppState& app, const JobEnv& env, const std::string& path);
platform::Status regenerate_thumbnail(core::AppState& app, const JobEnv& env, const std::string& id);
platform::Status generate_thumbnail_at(core::AppState& app, const JobEnv& env, const std::string& id, double secs);
platform::Status regenerate_proxy(core::AppState& app, const JobEnv& env, const std::string& id);
std::vector<std::string> get_available_encoders(const core::AppState& app);

// Start-up: the downloads and proxy jobs a previous run left unfinished.
struct ResumeDownload {
    std::string id;
    std::string source;
    model::MediaKind kind;
};
struct ResumeProxy {
    std::string id;
    std::string local_path;
};
struct ResumeImport {
    std::string id;
    std::string local_path;
    model::MediaKind kind;
};
struct InterruptedJobs {
    std::vector<ResumeDownload> downloads;
    std::vector<ResumeProxy> proxies;
    std::vector<ResumeImport> imports;  // clips whose file was never probed to the end
};

// Finds the interrupted jobs and leaves marks only on the clips whose jobs will run again; the
// clips with a file but without its metadata (an import that an exit cut short, or that failed)
// are to be imported again. Reads no file.
InterruptedJobs collect_interrupted_jobs(model::State& state);

// Clears each job's stale lock file and starts its job: proxies and imports here, downloads
// through the given starter (the downloader's), which may be empty while there is none.
using DownloadStarter = std::function<void(const ResumeDownload&, model::Settings)>;
void resume_interrupted_jobs(const JobEnv& env, const InterruptedJobs& jobs, const model::Settings& settings,
                             const DownloadStarter& start_download);

}  // namespace ruze::ingest
