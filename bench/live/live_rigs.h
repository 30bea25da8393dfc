// What the live benchmarks share: starting tools, a host that drops events, the program sender
// task's environment as start-up builds it, and the NDI worker on the stand-in runtime.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/host.h"
#include "core/thread_priority.h"
#include "output/ndi_worker.h"
#include "playback/encoder.h"
#include "qzm_sender/program_sender.h"

// Drives two outputs from a benchmark's own thread, each running on a thread that its rig starts
// and joins. LinkRig runs the program sender task and pairs it with a receiver type chosen by the
// benchmark, while NdiRig runs the NDI worker with a host that ignores events. In both, play and
// stop become commands on a channel shared with the running thread, and the destructor closes that
// channel before joining. Construction can fail without throwing, so ok() has to be checked before
// a rig is used.
extern char** environ;

namespace ruze::bench {

// The program is looked up on PATH. The argv pointers refer to the strings in args, which outlive
// the call, and the list must end with a null pointer. Returns -1 when the start fails; otherwise
// the caller owns the child and has to wait for it, or it stays as a zombie.
inline pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// True only for a normal exit with status 0; a child ended by a signal counts as failed. The test
// of pid comes first because waitpid would take -1 to mean any child.
inline bool run(const std::vector<std::string>& args) {
    pid_t pid = spawn(args);
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Work meant for the main thread runs at once on the calling thread, so a caller that depends on
// it still sees it done.
struct NullHost : core::Host {
    void emit(std::string_view, std::string) override {}
    void run_on_main(std::function<void()> fn) override { fn(); }
    std::uintptr_t native_window_handle() const override { return 0; }
    int window_count() const override { return 0; }
    void exit(int) override {}
};

// The program sender task's environment for one link, as start-up builds it (FEC 4, the fire's
// own loop flag, full volume, no whole-clip sound cache).
inline qzm_sender::ProgramTaskEnv program_env(const qzm_sender::SenderIdentity& identity, qzm_sender::LinkPtr link,
                                              std::uint8_t codec) {
    using namespace qzm_sender;
    ProgramTaskEnv env;
    env.parts.identity = identity;
    env.parts.sender_slot = std::make_shared<core::Locked<LinkPtr>>();
    // The value is set without taking the lock, as no other thread can have this slot yet.
    env.parts.sender_slot->value = std::move(link);
    env.parts.detected_encoder = std::make_shared<core::Locked<std::optional<std::string>>>();
    env.parts.create_link = [](const qzm::QzmSenderConfig& c) { return create_link(c); };
    env.parts.find_encoder = [](std::uint8_t c) { return find_qzm_encoder(c); };
    env.codec = codec;
    env.bitrate_kbps = 8000;
    env.gop = 30;
    env.fec_n = 4;
    env.loop_flag = [](const std::string&) { return std::optional<bool>(); };  // the fire's own
    env.volume = [](const std::string&) { return 1.0f; };
    env.emit = [](std::string_view, std::string) {};
    env.log_error = [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); };
    env.raw = run_raw_clip;
    env.encoded = run_encoded_clip_sender;
    // The future is ready before it is returned and holds a null clip, so whoever waits on it goes
    // on at once without cached sound. The shared state outlives the local promise.
    env.load_audio = [](const std::string&) {
        std::promise<DecodedClip> none;
        none.set_value(nullptr);
        return none.get_future().share();
    };
    // The prefetcher draws its frames from this same pool, which is sized for the link's picture,
    // so the pool has to be made first.
    env.frame_pool = make_nv12_pool(identity.width, identity.height);
    env.prefetch = pooled_prefetcher(env.frame_pool);
    env.encoders = std::make_shared<playback::LinkEncoderStore>();
    return env;
}

// The program sender task on a real link with one loopback receiver of the bench's own (made
// with the link's control port; it says whether it got in with `ok`), as start-up builds it.
template <class Receiver>
class LinkRig {
public:
    // The receiver is made from the sender's control port before the task starts, so it is there
    // before the first command can be played. If the sender can't be created the constructor
    // returns early: rx stays null, no thread runs, and ok() is false.
    LinkRig(std::uint8_t codec, const std::string& name, std::uint32_t width, std::uint32_t height) {
        using namespace qzm_sender;
        identity_ = SenderIdentity{name, width, height, 0, 0};
        auto made = qzm::QzmSender::create(sender_config(identity_, codec, 4));
        if (!std::holds_alternative<qzm::QzmSender>(made)) return;
        sender_.emplace(std::get<qzm::QzmSender>(made));
        link_ = wrap_sender(*sender_);
        rx = std::make_unique<Receiver>(sender_->ctrl_port());
        // The thread gets its own reference to the command channel and an environment built here,
        // on the constructing thread, so it does not use the rig object itself.
        task_ = std::thread([q = commands_, env = program_env(identity_, link_, codec)]() mutable {
            core::raise_thread_priority("[QZM] program sender");  // as the application starts it
            pthread_setname_np(pthread_self(), "program task");
            // The environment holds a plain pointer to io, which stays valid because io lives on
            // this thread's stack until run_program_sender has returned.
            ChannelIo io(q);
            env.io = &io;
            run_program_sender(std::move(env));
        });
    }
    // The channel is closed first so that the task can end, and the join follows because the task
    // uses the link. Only then do the receiver and the sender go. The checks cover a rig whose
    // construction stopped early.
    ~LinkRig() {
        commands_->close();
        if (task_.joinable()) task_.join();
        rx.reset();
        if (sender_) sender_->shutdown();
    }
    LinkRig(const LinkRig&) = delete;
    LinkRig& operator=(const LinkRig&) = delete;
    bool ok() const { return rx && rx->ok; }
    void play(const std::string& path, const std::string& clip_id, bool loop) {
        qzm_sender::PlayCmd p;
        p.path = path;
        p.clip_id = clip_id;
        p.frame_rate = std::pair<std::uint32_t, std::uint32_t>{30, 1};
        p.loop_enabled = loop;
        commands_->send(qzm_sender::QzmCommand{p});
    }
    void stop() { commands_->send(qzm_sender::QzmCommand{qzm_sender::QzmCommand::Stop{}}); }
    // Public so that the benchmark can read its own receiver's results while the rig runs.
    std::unique_ptr<Receiver> rx;

private:
    qzm_sender::SenderIdentity identity_;
    std::optional<qzm::QzmSender> sender_;
    qzm_sender::LinkPtr link_;
    std::shared_ptr<qzm_sender::QzmCommandChannel> commands_ = std::make_shared<qzm_sender::QzmCommandChannel>();
    std::thread task_;
};

// The NDI worker on the stand-in runtime (the process has pointed NDI_RUNTIME_DIR_V6 at it).
class NdiRig {
public:
    // When the sender can't be opened no thread is started, and that is what ok() reports. The
    // command source and the settings are filled in before the thread starts, because the worker
    // uses them by reference.
    NdiRig(const std::string& name, std::uint32_t width, std::uint32_t height) {
        auto sender = output::open_ndi_sender(name, width, height);
        if (!sender.ok()) return;
        source_ = std::make_unique<output::NdiCommandSource>(channel_);
        config_.width = width;
        config_.height = height;
        config_.tools = {"ffmpeg", "ffprobe"};
        // The sender is moved into the thread, which then owns it; mutable is needed so that it
        // can be moved on into the worker.
        worker_ = std::thread([this, s = std::move(sender.value())]() mutable {
            output::run_ndi_worker(std::move(s), config_, *source_, host_, volumes_, loops_);
        });
    }
    // The join has to finish before the members are destroyed, since the worker holds references
    // to the source, the host and the settings.
    ~NdiRig() {
        channel_->close();
        if (worker_.joinable()) worker_.join();
    }
    // The worker thread keeps a pointer to this object, so it must stay where it was built;
    // deleting the copies also rules out implicit moves.
    NdiRig(const NdiRig&) = delete;
    NdiRig& operator=(const NdiRig&) = delete;
    bool ok() const { return worker_.joinable(); }
    void play(const std::string& path, const std::string& clip_id, bool loop) {
        output::NdiCommand::Play p;
        p.path = path;
        p.clip_id = clip_id;
        p.frame_rate = output::FrameRate{30, 1};
        p.loop_mode = loop;
        (void)channel_->send(output::NdiCommand{p});
    }
    void stop() { (void)channel_->send(output::NdiCommand{output::NdiCommand::Stop{}}); }

private:
    // Set here rather than in the constructor's body, so the channel exists for play, stop and the
    // destructor even when the sender failed to open.
    std::shared_ptr<output::NdiCommandChannel> channel_ = std::make_shared<output::NdiCommandChannel>();
    std::unique_ptr<output::NdiCommandSource> source_;
    NullHost host_;
    std::shared_ptr<output::VolumeTable> volumes_ = std::make_shared<output::VolumeTable>();
    std::shared_ptr<output::LoopTable> loops_ = std::make_shared<output::LoopTable>();
    output::NdiWorkerConfig config_;
    std::thread worker_;
};

}  // namespace ruze::bench
