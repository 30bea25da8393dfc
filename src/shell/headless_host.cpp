/*
 * Keeps events and the exit code under one mutex and runs main-thread work in place under another,
 * so that work can itself emit or exit without deadlock.
 */
#include "shell/headless_host.h"

#include "model/json.h"
#include "core/events.h"

namespace ruze::shell {

HeadlessHost::~HeadlessHost() { core::forget_backend_listeners(*this); }

void HeadlessHost::emit(std::string_view event, std::string payload_json) {
    std::lock_guard lock(mutex_);
    if (out_) {
        // The payload goes in unquoted, so it must already be valid JSON.
        std::string line = "{\"event\":" + model::json::quoted(event) + ",\"payload\":" + payload_json + "}\n";
        std::fputs(line.c_str(), out_);
        std::fflush(out_);
    }
    events_.emplace_back(std::string(event), std::move(payload_json));
}

void HeadlessHost::run_on_main(std::function<void()> fn) {
    std::lock_guard lock(main_mutex_);
    // fn must not call run_on_main again: main_mutex_ is not recursive.
    fn();
}

void HeadlessHost::exit(int code) {
    std::lock_guard lock(mutex_);
    // The first code wins: exit(2), then exit(0), leaves 2.
    if (!exit_code_) exit_code_ = code;
}

std::vector<std::pair<std::string, std::string>> HeadlessHost::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::optional<int> HeadlessHost::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

}  // namespace ruze::shell
