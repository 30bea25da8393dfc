// The library in memory: the one State behind its lock, what keeps the page's edits of a clip in
// the order the page sent them, and the save that writes the file outside the lock.
#pragma once

#include <pthread.h>

#include <chrono>
#include <array>
#include <condition_variable>
#include <memory>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "model/records.h"
#include "model/state_store.h"
#include "platform/result.h"

namespace ruze::core {

// The library's lock. Readers (a fire's lookup, the page's reload, a save making its text) hold
// it together; a writer holds it alone, for its edit only. A reader gets in whenever no writer
// holds it, also while a writer waits, so a live command's lookup waits for an edit under way,
// never for a slow reader. A writer waits until no reader is in: only jobs, library commands and
// savers write, never a live command.
class LibraryLock {
public:
    LibraryLock();
    ~LibraryLock();
    LibraryLock(const LibraryLock&) = delete;
    LibraryLock& operator=(const LibraryLock&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t rw_;
};

// The place of a page call in the order the page sent them: the dispatcher stamps each call on
// the main thread, where they arrive one after the other. Later calls have larger stamps; 0 is
// before every call (what start-up loaded).
using CallOrder = std::uint64_t;
CallOrder next_call_order();

// The fields of a clip that the page sets one call at a time.
enum class ClipField : std::uint8_t { Name, InMarker, OutMarker, Loop, Thumbnail, Tags, Volume };
inline constexpr std::size_t kClipFields = 7;

struct Library {
    LibraryLock mutex;
    model::State state;

    // Under the write lock (read under either): the stamp of the last call stored into each
    // edited field of a clip. A call that runs after a later one of the same field changes nothing.
    std::unordered_map<std::string, std::array<CallOrder, kClipFields>> applied;

    // Volumes set by a live command, which never takes the write lock: the next save, or reader
    // of the volumes, stores them first. The newest per clip only.
    struct WaitingVolume {
        double volume = 1.0;
        CallOrder order = 0;
    };
    std::mutex waiting_mutex;  // guards waiting, logged and volume_seq
    std::unordered_map<std::string, WaitingVolume> waiting;
    std::atomic<bool> any_waiting{false};

    // Volumes answered and not yet in a state file on disk, the newest per clip, for the volumes
    // file: a volume is on disk within its save window even while the library's save of 0.15-0.5 s
    // (50,000 clips) is under way or queued. `seq` counts the stores, so that a save drops from
    // the list just what it stored.
    struct LoggedVolume {
        double volume = 1.0;
        CallOrder order = 0;
        std::uint64_t seq = 0;
    };
    std::unordered_map<std::string, LoggedVolume> logged;
    std::uint64_t volume_seq = 0;
    std::mutex volumes_file_mutex;  // one write of the volumes file at a time, each of the newest list

    // Saves that wait are made together: one save at a time is under way, and every caller that
    // comes meanwhile joins the next batch, which the first of them makes once that save is
    // written; its snapshot is taken after they all joined, so it holds each of their changes,
    // and they all get its outcome. The one save under way makes its text into the kept
    // snapshot, so every save reuses one buffer. Taken by savers only, never by a live command.
    struct SaveBatch {
        bool done = false;
        platform::Status status;
    };
    std::mutex save_mutex;  // guards the batch fields below
    std::condition_variable save_written;
    bool saving = false;
    std::shared_ptr<SaveBatch> next_batch;  // the batch the next save makes; null when none waits
    std::size_t save_waiters = 0;           // callers waiting for a save that holds their change
    std::uint64_t saves_made = 0;
    model::StateSnapshot kept_snapshot;  // the save under way's alone
};

// Under the write lock: whether a call with this stamp is the latest to reach the clip's field so
// far; when it is, it counts as stored.
bool take_turn(Library& library, const std::string& id, ClipField field, CallOrder order);
// Under either lock: the stamp of the last call stored into the field (0 when none).
CallOrder applied_order(const Library& library, const std::string& id, ClipField field);

// Leaves a clip's volume for the next save (or reader of the volumes) to store, without taking
// the write lock: waits only for an edit under way, to look the clip up. False when no clip has
// the id.
bool store_volume(Library& library, const std::string& id, double volume, CallOrder order);
// Under the write lock: stores the waiting volumes. Answers the store count they reach: every
// volume stored up to it is in the library now.
std::uint64_t store_waiting_volumes(Library& library);
// Takes the write lock when volumes wait, and stores them: for the readers that show volumes.
void settle_volumes(Library& library);

// Writes the volumes file with the volumes no state file on disk holds yet (removes it when there
// are none); never waits for a save of the library. Each write holds a list at least as new as the
// one before it, so the file never goes back.
platform::Status write_logged_volumes(Library& library);
// How often at most the volumes file is written during a drag: a volume waits at most this long
// for its write to start, which leaves the write itself (a few KB, fsync) the rest of the
// 250 ms that an answered volume may be at risk.
inline constexpr std::chrono::milliseconds kVolumeFileInterval{100};
// Start-up: the volumes file's volumes over the loaded library, kept as logged until the first
// save holds them. A file that does not read is left out, with a warning in the log.
void apply_volumes_file(Library& library);

// Saves the whole library to the state file and returns once a save made after the call began
// is on disk: the waiting volumes are stored, the text is made under the read lock and written
// after it, so no one waits for the disk while holding the lock. Callers that come while a save
// is under way share the one save after it (at any rate of edits, a caller waits for at most two
// saves). While volumes are logged, the volumes file is written after the text is made (so it is
// never older than a state file on disk) and rewritten without them once the save is on disk. A text older than one already written is not written (the file never goes back); the
// failures are save_state's, answered to every caller of the failed save.
platform::Status save_library(Library& library);

}  // namespace ruze::core
