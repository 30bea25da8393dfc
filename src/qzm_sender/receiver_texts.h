// Receiver texts to operator notices. The texts come from the network: they stay plain text in
// the notice, and each receiver gets a small allowance so that one chatty or hostile receiver
// cannot flood the operator's messages.
#pragma once

#include "core/task_end.h"
#include "qzm_sender/qzm_command.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "qzm_sender/link.h"
#include "qzm_sender/sender_io.h"

namespace ruze::qzm_sender {

inline constexpr Nanos kTextPoll{300'000'000};

// A token bucket per receiver address: a burst of `burst` texts, then one per `refill`.
class ReceiverTextGate {
public:
    explicit ReceiverTextGate(unsigned burst = 5, Nanos refill = std::chrono::seconds(2))
        : burst_(burst), refill_(refill) {}
    // Whether this text may be shown now.
    bool admit(const std::string& from, TimePoint now);
    // Texts held back per receiver since the last call, and resets the counts.
    std::map<std::string, std::uint64_t> take_dropped();

private:
    struct Bucket {
        double tokens = 0;
        TimePoint last{};
        std::uint64_t dropped = 0;
    };
    unsigned burst_;
    Nanos refill_;
    std::map<std::string, Bucket> buckets_;
};

// One poll: takes the current sender's texts under the slot's lock and emits the admitted ones
// as "dorv-notify" notices with source "OBS", severity "info", in arrival order.
void relay_receiver_texts(core::Locked<LinkPtr>& slot, ReceiverTextGate& gate, TimePoint now,
                          const std::function<void(std::string message)>& notify,
                          const std::function<void(const std::string& line)>& log);

// run_qzm_info_task on a thread of its own: polls every 300 ms until `alive` is cleared or the
// sender's queue closes (the application's end), then sets `ended`.
void start_receiver_text_task(std::shared_ptr<core::Locked<LinkPtr>> slot, std::function<void(std::string)> notify,
                              std::shared_ptr<QzmCommandChannel> queue, std::shared_ptr<core::TaskEnd> ended,
                              std::shared_ptr<std::atomic<bool>> alive);

}  // namespace ruze::qzm_sender
