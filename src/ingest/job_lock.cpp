/*
 * Keeps one small file per job id and kind, holding a process id as text. Writing a file records
 * its path in a process-wide set behind one mutex; removing it takes the path out, and the removal
 * of all walks that set. Clearing a stale file works from the path alone.
 */
#include "ingest/job_lock.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/state_store.h"

namespace ruze::ingest {
namespace {

// Ids name files here: refuse anything that could leave the folder.
bool usable_id(std::string_view id) {
    // A slash would point into another folder, and a NUL would cut the path short at c_str();
    // "a/b" and "" are both refused.
    return !id.empty() && id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// The lock files this process wrote and has not removed yet.
std::mutex& written_mutex() {
    static auto* m = new std::mutex;  // never destroyed: an end on another thread may still use it
    return *m;
}
std::set<std::string>& written() {
    static auto* s = new std::set<std::string>;
    return *s;
}

}  // namespace

const char* job_lock_kind_word(JobLockKind kind) { return kind == JobLockKind::Proxy ? "proxy" : "download"; }

std::string job_lock_dir() {
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    if (rt && *rt) return rt;
    return model::app_data_dir();
}

std::string job_lock_path(std::string_view id, JobLockKind kind) {
    std::string p = job_lock_dir();
    p += "/dorv-ruze-job-";
    p += id;
    p += '-';
    p += job_lock_kind_word(kind);
    p += ".lock";
    return p;
}

std::string write_job_lock(std::string_view id, JobLockKind kind, pid_t pid) {
    std::string path = job_lock_path(id, kind);
    if (!usable_id(id)) return path;
    ::mkdir(job_lock_dir().c_str(), 0700);
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_CLOEXEC keeps the descriptor out of
    // programs executed later.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return path;
    {
        // Recorded before the pid is written, so a file whose write fails is still found by
        // remove_all_job_locks().
        std::lock_guard lock(written_mutex());
        written().insert(path);
    }
    std::string text = std::to_string(pid);
    ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    ::close(fd);
    return path;
}

void remove_job_lock(std::string_view id, JobLockKind kind) {
    if (!usable_id(id)) return;
    const std::string path = job_lock_path(id, kind);
    std::lock_guard lock(written_mutex());
    written().erase(path);
    ::unlink(path.c_str());
}

void remove_all_job_locks() {
    std::lock_guard lock(written_mutex());
    for (const std::string& path : written()) ::unlink(path.c_str());
    written().clear();
}

void clear_stale_job_lock(std::string_view id, JobLockKind kind) {
    if (!usable_id(id)) return;
    std::string path = job_lock_path(id, kind);
    // The open is only a test: a path that is absent, unreadable or a symbolic link is left alone.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    ::close(fd);
    ::unlink(path.c_str());
}

}  // namespace ruze::ingest
