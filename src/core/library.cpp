#include "core/library.h"

#include <cerrno>
#include <exception>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "model/state_store.h"
#include "platform/log.h"
#include "platform/panic.h"

namespace ruze::core {

LibraryLock::LibraryLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // glibc's default too, said out loud: the live lookups must not queue behind a waiting writer.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_READER_NP);
    if (pthread_rwlock_init(&rw_, &attr) != 0) platform::panic("library lock: pthread_rwlock_init failed");
    pthread_rwlockattr_destroy(&attr);
}

LibraryLock::~LibraryLock() { pthread_rwlock_destroy(&rw_); }

void LibraryLock::lock() {
    if (pthread_rwlock_wrlock(&rw_) != 0) platform::panic("library lock: taken twice by one thread");
}
bool LibraryLock::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void LibraryLock::unlock() { pthread_rwlock_unlock(&rw_); }
void LibraryLock::lock_shared() {
    int err;
    while ((err = pthread_rwlock_rdlock(&rw_)) == EAGAIN) {
        // Only past the limit of readers at once: one of them leaves soon.
    }
    if (err != 0) platform::panic("library lock: read while this thread writes");
}
bool LibraryLock::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void LibraryLock::unlock_shared() { pthread_rwlock_unlock(&rw_); }

CallOrder next_call_order() {
    static std::atomic<CallOrder> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool take_turn(Library& library, const std::string& id, ClipField field, CallOrder order) {
    CallOrder& last = library.applied[id][static_cast<std::size_t>(field)];
    if (order < last) return false;
    last = order;
    return true;
}

CallOrder applied_order(const Library& library, const std::string& id, ClipField field) {
    auto it = library.applied.find(id);
    return it == library.applied.end() ? 0 : it->second[static_cast<std::size_t>(field)];
}

namespace {
void store_one(Library& library, const std::string& id, double volume, CallOrder order) {
    model::MediaItem* m = model::find_media(library.state, id);
    if (m && take_turn(library, id, ClipField::Volume, order)) m->volume_scale = volume;
}
}  // namespace

std::uint64_t store_waiting_volumes(Library& library) {
    std::unordered_map<std::string, Library::WaitingVolume> taken;
    std::uint64_t reached;
    {
        std::lock_guard hold(library.waiting_mutex);
        taken.swap(library.waiting);
        library.any_waiting.store(false);
        reached = library.volume_seq;
    }
    for (const auto& [id, w] : taken) store_one(library, id, w.volume, w.order);
    return reached;
}

bool store_volume(Library& library, const std::string& id, double volume, CallOrder order) {
    {
        std::shared_lock read(library.mutex);
        if (!model::find_media(library.state, id)) return false;
    }
    std::lock_guard hold(library.waiting_mutex);
    Library::WaitingVolume& w = library.waiting[id];
    if (w.order <= order) w = {volume, order};
    Library::LoggedVolume& l = library.logged[id];
    if (l.order <= order) l = {volume, order, ++library.volume_seq};
    library.any_waiting.store(true);
    return true;
}

void settle_volumes(Library& library) {
    if (!library.any_waiting.load()) return;
    std::lock_guard write(library.mutex);
    store_waiting_volumes(library);
}

platform::Status write_logged_volumes(Library& library) {
    std::lock_guard one(library.volumes_file_mutex);
    model::ClipVolumeList list;
    {
        std::lock_guard hold(library.waiting_mutex);
        list.reserve(library.logged.size());
        for (const auto& [id, l] : library.logged) list.emplace_back(id, l.volume);
    }
    return model::write_volumes_file(list);
}

void apply_volumes_file(Library& library) {
    platform::Result<model::ClipVolumeList> read = model::read_volumes_file();
    if (!read) {
        platform::log::warn("[state] the volumes file is passed over: " + read.error().full());
        return;
    }
    std::lock_guard write(library.mutex);
    std::lock_guard hold(library.waiting_mutex);
    for (const auto& [id, volume] : read.value()) {
        model::MediaItem* m = model::find_media(library.state, id);
        if (!m) continue;
        m->volume_scale = volume;
        library.logged[id] = {volume, 0, 0};  // the first save holds it
    }
}

namespace {

bool any_logged(Library& library) {
    std::lock_guard hold(library.waiting_mutex);
    return !library.logged.empty();
}

// Once a state file holding every volume stored up to `reached` is on disk, those volumes leave
// the list (a clip's newer volume stays).
void drop_saved_volumes(Library& library, std::uint64_t reached) {
    std::lock_guard hold(library.waiting_mutex);
    std::erase_if(library.logged, [&](const auto& entry) { return entry.second.seq <= reached; });
}

platform::Status save_now(Library& library) {
    try {
        // Every volume stored up to `reached` is in the snapshot below: a store under way holds
        // the write lock, which the snapshot waits for.
        std::optional<std::uint64_t> reached;
        {
            std::lock_guard hold(library.waiting_mutex);
            if (library.waiting.empty()) reached = library.volume_seq;
        }
        if (!reached) {
            std::lock_guard write(library.mutex);
            reached = store_waiting_volumes(library);
        }
        {
            std::shared_lock read(library.mutex);
            model::snapshot_state_into(library.state, library.kept_snapshot);
        }
        // The volumes file, written after the text, is never older than the state file for the
        // clips it names: a crash between the two renames still starts with the newest volumes.
        const bool logged = any_logged(library);
        if (logged) {
            if (platform::Status v = write_logged_volumes(library); !v)
                platform::log::error("[state] saving the volumes failed: " + v.error().full());
        }
        platform::Status status = model::write_state_snapshot(library.kept_snapshot);
        if (status && logged) {
            drop_saved_volumes(library, *reached);
            if (platform::Status v = write_logged_volumes(library); !v)
                platform::log::error("[state] saving the volumes failed: " + v.error().full());
        }
        return status;
    } catch (const std::exception& e) {  // out of memory for the text: the callers hear it
        return platform::Error{"saving the library", {e.what()}};
    }
}

}  // namespace

platform::Status save_library(Library& library) {
    std::unique_lock lock(library.save_mutex);
    if (!library.next_batch) library.next_batch = std::make_shared<Library::SaveBatch>();
    const std::shared_ptr<Library::SaveBatch> batch = library.next_batch;
    ++library.save_waiters;
    while (!batch->done) {
        if (library.saving) {
            library.save_written.wait(lock);
            continue;
        }
        // This caller makes the save of its batch; whoever comes from now on joins the next.
        library.saving = true;
        library.next_batch.reset();
        lock.unlock();
        platform::Status status = save_now(library);
        lock.lock();
        batch->status = std::move(status);
        batch->done = true;
        library.saving = false;
        ++library.saves_made;
        library.save_written.notify_all();
    }
    --library.save_waiters;
    return batch->status;
}

}  // namespace ruze::core
