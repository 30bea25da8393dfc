// Shared helpers of the shell tests: a data folder of its own per test, a synchronous invoke.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "shell/dispatcher.h"
#include "shell/headless_host.h"

namespace ruze::test {

// A fresh LOCALAPPDATA for the test's lifetime.
class DataFolder {
public:
    DataFolder() {
        char tmpl[] = "/tmp/ruze-shell-test-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (!made) throw std::runtime_error("mkdtemp failed");
        path_ = made;
        ::setenv("LOCALAPPDATA", path_.c_str(), 1);
    }
    ~DataFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string state_file() const { return path_ + "/dorv-ruze/dorv-ruze.json"; }

private:
    std::string path_;
};

struct Answer {
    bool handled = false;
    bool ok = false;
    std::string json;  // result, or the error value (a JSON string)
    bool answered_before_return = false;
};

// How long a test waits for a call's answer, or for a step it set going on another thread: it
// only stops one that hangs, so it is far above what a loaded machine takes.
inline constexpr std::chrono::seconds kAnswerLimit{120};

// A call handed to the dispatcher, its answer awaited later. calls counts the answers it was given.
struct SentCall {
    bool handled = false;
    std::shared_future<std::pair<bool, std::string>> answer;
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
};

// Hands one call to the dispatcher the page's way; the first answer is the one kept.
inline SentCall send_call(core::AppState& app, core::Host& host, std::string_view name, std::string args) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    SentCall s;
    s.answer = promise->get_future().share();
    s.handled = shell::invoke_handler(app, host, name, std::move(args), [promise, calls = s.calls](bool ok, std::string json) {
        if (calls->fetch_add(1) == 0) promise->set_value({ok, std::move(json)});
    });
    return s;
}

// Runs one call through the dispatcher and waits (bounded) for its answer.
inline Answer invoke(core::AppState& app, core::Host& host, std::string_view name, std::string args) {
    const SentCall s = send_call(app, host, name, std::move(args));
    Answer a;
    a.handled = s.handled;
    if (!a.handled) return a;
    a.answered_before_return = s.answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (s.answer.wait_for(kAnswerLimit) != std::future_status::ready) {
        ADD_FAILURE() << "no answer for " << name;
        return a;
    }
    a.ok = s.answer.get().first;
    a.json = s.answer.get().second;
    EXPECT_EQ(s.calls->load(), 1) << name;
    return a;
}

// Drops the application and waits (bounded) for its link senders to go with it: their tasks
// emit through the host on their way out, so the host must outlive them.
inline void end_app(std::shared_ptr<core::AppState>& app) {
    if (!app) return;
    std::vector<std::weak_ptr<qzm_sender::QzmLink>> links;
    for (auto* h : {&app->qzm_program, &app->qzm_audio}) {
        if (!h->sender_slot) continue;
        std::lock_guard lock(h->sender_slot->mutex);
        links.push_back(h->sender_slot->value);
    }
    app.reset();
    for (const auto& l : links)
        for (int i = 0; i < 6000 && !l.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// end_app at the end of a scope, however the test leaves it.
struct EndsApp {
    std::shared_ptr<core::AppState>& app;
    ~EndsApp() { end_app(app); }
};

// The error value's text.
inline std::string error_text(const Answer& a) {
    EXPECT_FALSE(a.ok) << a.json;
    auto v = nlohmann::json::parse(a.json, nullptr, false);
    return v.is_string() ? v.get<std::string>() : a.json;
}

}  // namespace ruze::test
