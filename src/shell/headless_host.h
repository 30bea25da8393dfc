// A host without a window, for tools and tests: events go to a stream as one JSON line each.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/host.h"

namespace ruze::shell {

class HeadlessHost : public core::Host {
public:
    // out: where {"event":..,"payload":..} lines go (stderr for the tool); null keeps them only
    // in events().
    explicit HeadlessHost(std::FILE* out = stderr) : out_(out) {}
    ~HeadlessHost() override;

    void emit(std::string_view event, std::string payload_json) override;
    // There is no event loop: fn runs on the calling thread, one at a time.
    void run_on_main(std::function<void()> fn) override;
    std::uintptr_t native_window_handle() const override { return 0; }
    int window_count() const override { return 0; }
    void exit(int code) override;

    std::vector<std::pair<std::string, std::string>> events() const;
    std::optional<int> exit_code() const;

private:
    std::FILE* out_;
    mutable std::mutex mutex_;
    std::mutex main_mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::optional<int> exit_code_;
};

}  // namespace ruze::shell
