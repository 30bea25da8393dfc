// The page's calls through the real dispatcher while the library is busy: the live commands answer
// while a job's write-back and a save are held mid-write and while readers hold the library with a
// writer waiting; the last change sent for a clip is the one kept in the live table, in memory, in
// the file and at the next fire; the outputs take their orders in the order sent.
#include <condition_variable>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "../commands/command_fixture.h"
#include "core/coalesced_saves.h"
#include "ingest/job_steps.h"
#include "output/ndi_command.h"
#include "qzm_sender/qzm_command.h"

namespace ruze::test {
namespace {

using namespace std::chrono_literals;

// While held, every save stops after its file is written and flushed, before its rename.
class HeldWrites {
public:
    HeldWrites() {
        std::lock_guard lock(m_);
        held_ = true;
        reached_ = 0;
        model::set_save_hook_before_rename(&hold_here);
    }
    ~HeldWrites() {
        release();
        model::set_save_hook_before_rename(nullptr);
    }
    bool reached(int n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, kAnswerLimit, [&] { return reached_ >= n; });
    }
    void release() {
        {
            std::lock_guard lock(m_);
            held_ = false;
        }
        cv_.notify_all();
    }

private:
    static void hold_here() {
        std::unique_lock lock(m_);
        ++reached_;
        cv_.notify_all();
        cv_.wait(lock, [] { return !held_; });
    }
    static inline std::mutex m_;
    static inline std::condition_variable cv_;
    static inline bool held_ = false;
    static inline int reached_ = 0;
};

using Sent = SentCall;

class Order : public CommandFixture {
protected:
    Order() {
        app.clip_volumes = std::make_shared<core::ClipVolumes>();
        app.ndi.commands = std::make_shared<output::NdiCommandChannel>();
        app.qzm_program.commands = std::make_shared<qzm_sender::QzmCommandChannel>();
        app.qzm_audio.commands = std::make_shared<qzm_sender::QzmCommandChannel>();
        app.library_saves = std::make_shared<core::CoalescedSaves>([this] { (void)core::save_library(*app.library); },
                                                                   5ms);
        for (int i = 0; i < 3; ++i) {
            model::MediaItem m;
            m.id = "clip" + std::to_string(i);
            m.local_path = "/clips/" + m.id + ".mp4";
            m.duration_secs = 60.0;
            mem().media.push_back(m);
        }
        env.library = app.library;
        env.host = &host;
    }
    ~Order() override { app.library_saves->stop(); }

    Sent send(std::string_view name, std::string args) {
        Sent s = send_call(app, host, name, std::move(args));
        EXPECT_TRUE(s.handled);
        return s;
    }
    // Its answer came and was null; a call answered twice fails the test.
    static bool answered_null(const Sent& s) {
        if (s.answer.wait_for(kAnswerLimit) != std::future_status::ready) return false;
        EXPECT_EQ(s.calls->load(), 1);
        return s.answer.get().first && s.answer.get().second == "null";
    }
    double live(const std::string& id) {
        std::lock_guard lock(app.clip_volumes->mutex);
        return app.clip_volumes->value.at(id);
    }
    // What the page's reload shows of the first clip.
    nlohmann::json shown() {
        Answer a = call("get_full_state");
        return nlohmann::json::parse(a.json)["media"][0];
    }
    // Waits (bounded) until the state file's first clip satisfies holds.
    template <class Holds>
    bool file_shows(Holds holds) {
        for (int i = 0; i < 2000; ++i) {
            if (state_file_exists()) {
                model::State s = stored();
                if (!s.media.empty() && holds(s.media[0])) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // A job's write-back of the first clip on a thread of its own.
    std::thread write_back() {
        return std::thread([this] { ingest::write_back(env, "clip0",
                                                       [](model::MediaItem& m) { m.proxying = !m.proxying; }); });
    }
    std::vector<output::NdiCommand> ndi_orders() {
        std::vector<output::NdiCommand> out;
        while (auto c = app.ndi.commands->try_receive()) out.push_back(std::move(*c));
        return out;
    }

    ingest::JobEnv env;
};

// What holds the library while the calls are sent.
enum class Busy {
    WritesHeld,    // a job's write-back held before its rename, the volume save waiting behind it
    ReaderInside,  // a reader in (as a save making its text), a job's write-back waiting for it
};

TEST_F(Order, TheLastVolumeOfABurstWinsWhateverHoldsTheLibrary) {
    const struct {
        int burst;
        Busy busy;
    } rows[] = {{2, Busy::WritesHeld}, {3, Busy::WritesHeld}, {8, Busy::WritesHeld},
                {2, Busy::ReaderInside}, {3, Busy::ReaderInside}, {8, Busy::ReaderInside}};
    int round = 0;
    for (const auto& row : rows) {
        for (int rep = 0; rep < 5; ++rep, ++round) {
            SCOPED_TRACE("burst of " + std::to_string(row.burst) + (row.busy == Busy::WritesHeld ? ", writes held" : ", reader inside") +
                         ", round " + std::to_string(rep));
            // The value as the call carries it.
            auto text = [&](int i) { return std::to_string((round % 50) / 100.0 + 0.3 + i / 1000.0); };
            const double last = std::stod(text(row.burst - 1));

            std::optional<HeldWrites> writes;
            std::shared_lock<core::LibraryLock> reader(app.library->mutex, std::defer_lock);
            std::thread writer;
            if (row.busy == Busy::WritesHeld) {
                writes.emplace();
                writer = write_back();
                ASSERT_TRUE(writes->reached(1)) << "the write-back did not reach its write";
            } else {
                reader.lock();
                writer = write_back();  // waits for the reader to leave
            }

            std::vector<Sent> sent;
            for (int i = 0; i < row.burst; ++i)
                sent.push_back(send("set_clip_volume", R"({"id":"clip0","vol":)" + text(i) + "}"));
            // A fire sent after them plays at the last value, not at the one the library held.
            sent.push_back(send("play_to_ndi", R"({"id":"clip0","force":true})"));
            bool answered = true;
            for (const auto& s : sent) answered = answered_null(s) && answered;
            EXPECT_TRUE(answered) << "a live call was not answered while the library was busy";
            EXPECT_EQ(live("clip0"), last);

            if (reader.owns_lock()) reader.unlock();
            if (writes) writes->release();
            writer.join();
            writes.reset();
            if (!answered) return;
            EXPECT_EQ(shown()["volume_scale"].get<double>(), last);
            EXPECT_TRUE(file_shows([&](const model::MediaItem& m) { return m.volume_scale == last; }))
                << "the file kept " << stored().media.at(0).volume_scale << ", not " << last;
            EXPECT_EQ(live("clip0"), last);
            (void)ndi_orders();
            while (app.qzm_program.commands->try_receive()) {
            }
        }
    }
}

TEST_F(Order, TheLastEditOfABurstWinsInMemoryInTheFileAndInTheLoopTable) {
    const struct {
        const char* command;
        std::function<std::string(int)> args;
        std::function<bool(const model::MediaItem&, int)> holds;
    } rows[] = {
        {"set_in_marker", [](int i) { return R"({"id":"clip0","secs":)" + std::to_string(i) + "}"; },
         [](const model::MediaItem& m, int i) { return m.in_marker_secs == double(i); }},
        {"rename_media", [](int i) { return R"({"id":"clip0","name":"take )" + std::to_string(i) + R"("})"; },
         [](const model::MediaItem& m, int i) { return m.name == "take " + std::to_string(i); }},
        {"set_loop_mode", [](int i) { return std::string(R"({"id":"clip0","enabled":)") + (i % 2 ? "true" : "false") + "}"; },
         [](const model::MediaItem& m, int i) { return m.loop_mode == (i % 2 == 1); }},
    };
    constexpr int kBurst = 8;
    for (const auto& row : rows) {
        for (int rep = 0; rep < 3; ++rep) {
            SCOPED_TRACE(std::string(row.command) + ", round " + std::to_string(rep));
            const int first = rep * 10, last = first + kBurst - 1;
            std::vector<Sent> sent;
            {
                // Every edit waits for this reader, then they race for the lock.
                std::shared_lock reader(app.library->mutex);
                for (int i = first; i <= last; ++i) sent.push_back(send(row.command, row.args(i)));
            }
            for (const auto& s : sent) ASSERT_TRUE(answered_null(s));
            EXPECT_TRUE(row.holds(mem().media.at(0), last));
            EXPECT_TRUE(row.holds(stored().media.at(0), last));
            if (std::string(row.command) == "set_loop_mode") {
                std::lock_guard lock(app.ndi.loop_flags->mutex);
                EXPECT_EQ(app.ndi.loop_flags->value.at("clip0"), last % 2 == 1);
            }
        }
    }
}

TEST_F(Order, StopAndAFireAreAnsweredWhileAWriteBackIsHeldAndA50kClipSaveMakesItsText) {
    for (int i = 3; i < 50000; ++i) {
        model::MediaItem m;
        m.id = "clip" + std::to_string(i);
        m.name = "Clip number " + std::to_string(i);
        m.local_path = "/clips/" + m.id + ".mp4";
        m.tags = {"show", "evening"};
        mem().media.push_back(std::move(m));
    }
    HeldWrites writes;
    std::thread held = write_back();
    ASSERT_TRUE(writes.reached(1));
    std::thread saver([this] { (void)core::save_library(*app.library); });  // its write waits behind the held one
    // In as the saver is while it makes the text; the held write-back must not keep it out.
    std::shared_lock reader(app.library->mutex, std::defer_lock);
    for (int i = 0; i < 2000 && !reader.try_lock(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(reader.owns_lock()) << "the held write-back keeps the library";
    std::thread waiting_writer = write_back();

    Sent fire = send("play_to_ndi", R"({"id":"clip1","startSecs":2,"force":true})");
    Sent stop = send("stop_video", "{}");
    EXPECT_TRUE(answered_null(fire));
    EXPECT_TRUE(answered_null(stop));
    const auto orders = ndi_orders();

    if (reader.owns_lock()) reader.unlock();
    writes.release();
    for (auto* t : {&held, &saver, &waiting_writer}) t->join();
    ASSERT_EQ(orders.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<output::NdiCommand::Play>(orders[0].message));
    EXPECT_EQ(std::get<output::NdiCommand::Play>(orders[0].message).clip_id, "clip1");
    EXPECT_TRUE(std::holds_alternative<output::NdiCommand::Stop>(orders[1].message));
}

TEST_F(Order, TheOutputsTakeTheOrdersInTheOrderSentAlsoWhenAFireWaitsForAnEdit) {
    std::vector<Sent> sent;
    {
        // An edit under way: the fires wait for it, the stop sent after them needs no library.
        std::lock_guard edit(app.library->mutex);
        for (int i = 1; i <= 5; ++i)
            sent.push_back(send("play_to_ndi", R"({"id":"clip1","force":true,"startSecs":)" + std::to_string(i) + "}"));
        sent.push_back(send("stop_video", "{}"));
    }
    for (const auto& s : sent) ASSERT_TRUE(answered_null(s));
    const auto orders = ndi_orders();
    ASSERT_EQ(orders.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(std::holds_alternative<output::NdiCommand::Play>(orders[i].message)) << i;
        EXPECT_EQ(std::get<output::NdiCommand::Play>(orders[i].message).start_secs, i + 1.0);
    }
    EXPECT_TRUE(std::holds_alternative<output::NdiCommand::Stop>(orders[5].message));
    std::vector<qzm_sender::QzmCommand> link;
    while (auto c = app.qzm_program.commands->try_receive()) link.push_back(std::move(*c));
    ASSERT_EQ(link.size(), 6u);
    EXPECT_EQ(std::get<qzm_sender::QzmCommand::Play>(link[4].message).start_secs, 5.0);
    EXPECT_TRUE(std::holds_alternative<qzm_sender::QzmCommand::Stop>(link[5].message));
}

}  // namespace
}  // namespace ruze::test
