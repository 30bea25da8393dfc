#include "core/thread_starter.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/thread_priority.h"

namespace ruze::core {

namespace {

pid_t own_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// What a thread made by the caller itself would inherit from it.
struct Inherited {
    int policy = SCHED_OTHER;
    sched_param param{};
    int nice = 0;
    char name[16] = {};

    static Inherited of_caller() {
        Inherited in;
        (void)pthread_getschedparam(pthread_self(), &in.policy, &in.param);
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(own_tid()));
        if (errno == 0) in.nice = nice;
        (void)pthread_getname_np(pthread_self(), in.name, sizeof in.name);
        return in;
    }
    // On the new thread, before its task runs.
    void apply() const {
        (void)pthread_setschedparam(pthread_self(), policy, &param);
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(own_tid()), nice);
        (void)pthread_setname_np(pthread_self(), name);
    }
};

// The one thread that makes the others. It lives as long as the process and runs raised, so that
// a pacing thread waiting for it is not held behind the machine's other work.
class Starter {
public:
    void start(std::unique_ptr<StartedTask>& task) {
        Request req{task.get(), Inherited::of_caller()};
        std::unique_lock lock(mutex_);
        if (!started_) {
            std::thread([this] { loop(); }).detach();  // throws as a start would: nothing queued
            started_ = true;
        }
        // Linked through the requests themselves: a caller makes no block to queue one.
        (tail_ ? tail_->next : head_) = &req;
        tail_ = &req;
        wake_.notify_one();
        done_.wait(lock, [&] { return req.done; });
        if (req.error != 0) throw std::system_error(req.error, std::generic_category(), "thread start");
        (void)task.release();  // the new thread owns it
    }

private:
    struct Request {
        StartedTask* task;
        Inherited inherited;
        int error = 0;
        bool done = false;
        Request* next = nullptr;
    };

    [[noreturn]] void loop() {
        (void)raise_thread_priority("thread starter");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return head_ != nullptr; });
            Request* req = head_;
            head_ = req->next;
            if (!head_) tail_ = nullptr;
            lock.unlock();
            int error = 0;
            try {
                // The task stays the caller's until the thread is made.
                std::thread([task = req->task, in = req->inherited] {
                    in.apply();
                    std::unique_ptr<StartedTask> own(task);
                    own->run();
                }).detach();
            } catch (const std::system_error& e) {
                error = e.code().value() != 0 ? e.code().value() : EAGAIN;
            }
            lock.lock();
            req->error = error;
            req->done = true;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    Request* head_ = nullptr;  // the oldest waiting request
    Request* tail_ = nullptr;
    bool started_ = false;
};

Starter& starter() {
    static auto* s = new Starter;  // never destroyed: its thread runs to the end of the process
    return *s;
}

}  // namespace

void start_task_thread(std::unique_ptr<StartedTask>& task) { starter().start(task); }

}  // namespace ruze::core
