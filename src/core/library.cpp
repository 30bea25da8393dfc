#include "core/library.h"

#include <cerrno>
#include <exception>
#include <shared_mutex>
#include <utility>

#include "model/state_store.h"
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

void store_waiting_volumes(Library& library) {
    if (!library.any_waiting.load()) return;
    std::unordered_map<std::string, Library::WaitingVolume> taken;
    {
        std::lock_guard hold(library.waiting_mutex);
        taken.swap(library.waiting);
        library.any_waiting.store(false);
    }
    for (const auto& [id, w] : taken) store_one(library, id, w.volume, w.order);
}

bool store_volume(Library& library, const std::string& id, double volume, CallOrder order) {
    {
        std::shared_lock read(library.mutex);
        if (!model::find_media(library.state, id)) return false;
    }
    std::lock_guard hold(library.waiting_mutex);
    Library::WaitingVolume& w = library.waiting[id];
    if (w.order <= order) w = {volume, order};
    library.any_waiting.store(true);
    return true;
}

void settle_volumes(Library& library) {
    if (!library.any_waiting.load()) return;
    std::lock_guard write(library.mutex);
    store_waiting_volumes(library);
}

namespace {

platform::Status save_now(Library& library) {
    try {
        settle_volumes(library);
        {
            std::shared_lock read(library.mutex);
            model::snapshot_state_into(library.state, library.kept_snapshot);
        }
        return model::write_state_snapshot(library.kept_snapshot);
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
