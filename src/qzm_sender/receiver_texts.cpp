/*
 * Polls the current link for texts sent by receivers and passes them on as notices, within an
 * allowance per sender address. The detached thread owns the gate, so the buckets last from poll
 * to poll and need no lock; only the link slot is shared. Each poll admits or counts every text
 * first, then logs one line per address that had texts held back.
 */
#include "qzm_sender/receiver_texts.h"

#include <algorithm>
#include <thread>

#include "platform/log.h"

namespace ruze::qzm_sender {

bool ReceiverTextGate::admit(const std::string& from, TimePoint now) {
    auto [it, fresh] = buckets_.try_emplace(from);
    Bucket& b = it->second;
    if (fresh) {
        b.tokens = burst_;
    } else {
        // Credit grows with elapsed time, fractions included, up to the burst. With the defaults,
        // an empty bucket after 3 s holds 1.5 tokens: one text passes and 0.5 stays.
        b.tokens = std::min<double>(burst_, b.tokens + double((now - b.last).count()) / double(refill_.count()));
    }
    // Moves on for refused texts too, or the same elapsed time would be credited again.
    b.last = now;
    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return true;
    }
    ++b.dropped;
    return false;
}

std::map<std::string, std::uint64_t> ReceiverTextGate::take_dropped() {
    std::map<std::string, std::uint64_t> out;
    for (auto& [from, b] : buckets_)
        if (b.dropped) out[from] = std::exchange(b.dropped, 0);
    return out;
}

void relay_receiver_texts(core::Locked<LinkPtr>& slot, ReceiverTextGate& gate, TimePoint now,
                          const std::function<void(std::string message)>& notify,
                          const std::function<void(const std::string& line)>& log) {
    std::vector<qzm::QzmReceiverText> texts;
    {
        // Held only while taking the texts, so notify and log run without blocking the slot's
        // other users.
        std::lock_guard lock(slot.mutex);
        if (slot.value) texts = slot.value->take_receiver_texts();
    }
    for (auto& t : texts)
        if (gate.admit(t.from, now)) notify(std::move(t.text));
    for (const auto& [from, n] : gate.take_dropped())
        log("[QZM] " + std::to_string(n) + " text(s) from receiver " + from + " not shown (too many)");
}

void start_receiver_text_task(std::shared_ptr<core::Locked<LinkPtr>> slot, std::function<void(std::string)> notify,
                              std::shared_ptr<QzmCommandChannel> queue, std::shared_ptr<core::TaskEnd> ended,
                              std::shared_ptr<std::atomic<bool>> alive) {
    std::thread([slot = std::move(slot), notify = std::move(notify), queue = std::move(queue),
                 ended = std::move(ended), alive = std::move(alive)] {
        core::SetsEndOnExit ends(ended);
        ReceiverTextGate gate;
        auto next = SteadyClock::now();
        while (alive->load() && !queue->closed()) {
            relay_receiver_texts(*slot, gate, SteadyClock::now(), notify,
                                 [](const std::string& l) { platform::log::warn(l); });
            // Stepping from the previous due time keeps the work's duration from adding to the
            // period.
            next += kTextPoll;
            // Missed ticks follow one another at once, as the timer delivers them.
            std::this_thread::sleep_until(next);
        }
    }).detach();
}

}  // namespace ruze::qzm_sender
