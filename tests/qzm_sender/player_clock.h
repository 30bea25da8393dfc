// A virtual clock and command queue for the clip players' tests: commands, and changes to the
// players' channels (a frame or unit decoded, a chunk fed, a channel closed), happen at virtual
// instants the test schedules; time moves only as the player waits.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include "qzm_sender/encoded_player.h"

namespace ruze::qzm_sender {

class VirtualIo : public EncodedPlayerIo {
public:
    RawTime t0 = RawTime{} + std::chrono::hours(1);
    RawTime now_ = t0;

    void at(std::chrono::milliseconds when, std::function<void()> feed) { feeds_.emplace(t0 + when, std::move(feed)); }
    void command_at(std::chrono::milliseconds when, QzmCommand cmd) { commands_.emplace(t0 + when, std::move(cmd)); }

    RawTime now() override { return now_; }
    // A change due by the deadline comes first (ties go to the change); then a command.
    std::optional<QzmCommand> recv_until(RawTime deadline, bool& closed) override {
        closed = false;
        auto f = feeds_.begin();
        auto c = commands_.begin();
        if (f != feeds_.end() && f->first <= deadline && (c == commands_.end() || f->first <= c->first)) {
            run_feed();
            return std::nullopt;
        }
        if (c != commands_.end() && c->first <= deadline) {
            now_ = std::max(now_, c->first);
            QzmCommand cmd = std::move(c->second);
            commands_.erase(c);
            return cmd;
        }
        now_ = std::max(now_, deadline);
        return std::nullopt;
    }
    std::optional<RawChunk> recv_chunk_until(RawChunkChannel& chunks, RawTime deadline) override {
        for (;;) {
            if (auto c = chunks.try_receive()) return c;
            if (chunks.closed()) return std::nullopt;
            if (feeds_.empty() || feeds_.begin()->first > deadline) break;
            run_feed();
        }
        now_ = std::max(now_, deadline);
        return std::nullopt;
    }

    std::multimap<RawTime, std::function<void()>> feeds_;
    std::multimap<RawTime, QzmCommand> commands_;

private:
    void run_feed() {
        auto f = feeds_.begin();
        now_ = std::max(now_, f->first);
        auto fn = std::move(f->second);
        feeds_.erase(f);
        fn();
    }
};

}  // namespace ruze::qzm_sender
