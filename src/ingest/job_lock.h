// Job lock files: a running tool's process id, so an interrupted run can be recognised later.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

namespace ruze::ingest {

enum class JobLockKind { Proxy = 0, Download = 1 };

// "proxy" or "download".
const char* job_lock_kind_word(JobLockKind kind);

// $XDG_RUNTIME_DIR when set, else the application's data folder.
std::string job_lock_dir();

// "{dir}/dorv-ruze-job-{id}-{kind}.lock".
std::string job_lock_path(std::string_view id, JobLockKind kind);

// Writes the pid as decimal text, replacing the file; never follows a link at the path. A failure
// is ignored. Returns the path.
std::string write_job_lock(std::string_view id, JobLockKind kind, pid_t pid);

// Deletes the lock file, ignoring failures.
void remove_job_lock(std::string_view id, JobLockKind kind);

// Deletes every lock file this process wrote and has not deleted yet: for an end that cannot wait
// for its jobs (their tools die with the process).
void remove_all_job_locks();

// Deletes a lock file left by an earlier run when it can be read; never fails.
void clear_stale_job_lock(std::string_view id, JobLockKind kind);

}  // namespace ruze::ingest
