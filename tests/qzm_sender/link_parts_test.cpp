// Receiver texts to notices (order, allowance per receiver) and the pacing threads' priority.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>
#include <unordered_map>

#include "core/thread_priority.h"
#include "qzm_sender/receiver_texts.h"
#include "sender_fixture.h"

namespace {

using namespace qzs_test;
using namespace std::chrono_literals;

TEST(ReceiverTexts, NoticesKeepArrivalOrderAndEachReceiverGetsASmallAllowance) {
    auto link = std::make_shared<RecordingLink>(nullptr);
    ruze::core::Locked<LinkPtr> slot;
    slot.value = link;
    ReceiverTextGate gate(5, 2s);
    std::vector<std::string> shown, logged;
    auto notify = [&](std::string m) { shown.push_back(std::move(m)); };
    auto log = [&](const std::string& l) { logged.push_back(l); };
    TimePoint t{};
    // Three texts within one poll, the same text twice, and markup that stays text.
    link->texts = {{"10.0.0.5:4000", "one"}, {"10.0.0.5:4000", "<b>two</b>"}, {"10.0.0.6:4000", "one"}};
    relay_receiver_texts(slot, gate, t, notify, log);
    EXPECT_EQ(shown, (std::vector<std::string>{"one", "<b>two</b>", "one"}));
    // A flood from one receiver: five more in all pass, the rest are counted once in the log;
    // the other receiver is not held back by it.
    shown.clear();
    for (int i = 0; i < 20; ++i) link->texts.push_back({"10.0.0.5:4000", "spam"});
    link->texts.push_back({"10.0.0.6:4000", "still here"});
    relay_receiver_texts(slot, gate, t + 300ms, notify, log);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "spam"), 3);  // 5 minus the two of the first poll
    EXPECT_EQ(shown.back(), "still here");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "[QZM] 17 text(s) from receiver 10.0.0.5:4000 not shown (too many)");
    // The allowance comes back with time.
    shown.clear();
    link->texts = {{"10.0.0.5:4000", "later"}};
    relay_receiver_texts(slot, gate, t + 10s, notify, log);
    EXPECT_EQ(shown, (std::vector<std::string>{"later"}));
}

// The answer is what the thread then runs at, and only that thread changes.
TEST(ThreadPriority, RaisesTheCallingThreadOnly) {
    const int before = sched_getscheduler(0);
    ruze::core::ThreadPriority got{};
    int policy = -1, nice_value = 0;
    std::thread([&] {
        got = ruze::core::raise_thread_priority("[test] pacing");
        policy = sched_getscheduler(0);
        errno = 0;
        nice_value = getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    }).join();
    switch (got) {
        case ruze::core::ThreadPriority::RealTime: EXPECT_EQ(policy, SCHED_FIFO); break;
        case ruze::core::ThreadPriority::Raised:
            EXPECT_EQ(policy, SCHED_OTHER);
            EXPECT_EQ(nice_value, ruze::core::kPacingNice);
            break;
        case ruze::core::ThreadPriority::Normal: EXPECT_EQ(policy, before); break;
    }
    EXPECT_EQ(sched_getscheduler(0), before);
}

}  // namespace
