// Threads that a pacing or sending thread starts (a clip pass's decoders, a loop's prefetch) are
// made by one long-lived starter thread rather than by the caller. Making a thread writes its
// descriptor and thread-local block into its new stack: when the C library has no cached stack
// to hand out (it keeps a few tens of MB of them) that stack is freshly mapped, and those writes
// fault on the thread that makes it, at every clip start and loop start. Made here, the faults
// are the starter's. The caller waits only for the thread to be made (tens of microseconds), so a
// failure still reaches it as an exception.
#pragma once

#include <memory>
#include <utility>

namespace ruze::core {

struct StartedTask {
    virtual ~StartedTask() = default;
    virtual void run() = 0;
};

// Makes a detached thread that runs task (owned by the thread once it is made). The new thread
// takes the caller's scheduling, nice value and name, as a thread the caller made itself would.
// Throws std::system_error when no thread can be made; task is then still the caller's.
void start_task_thread(std::unique_ptr<StartedTask>& task);

// Runs fn on a detached thread made by the starter. Throws std::system_error, as std::thread
// does, when no thread can be made (fn is then destroyed on the caller).
template <class F>
void start_thread(F&& fn) {
    struct Task final : StartedTask {
        explicit Task(F&& f) : fn(std::forward<F>(f)) {}
        void run() override { fn(); }
        std::decay_t<F> fn;
    };
    std::unique_ptr<StartedTask> task = std::make_unique<Task>(std::forward<F>(fn));
    start_task_thread(task);
}

}  // namespace ruze::core
