// The seam between the application and whatever hosts it: the GTK window with its web view, or
// the headless host of tools/ruze-invoke and the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ruze::core {

// Answers one command call, exactly once, from any thread. ok=false carries the error value
// (a JSON string holding the error text); ok=true carries the result as compact JSON text.
using Reply = std::function<void(bool ok, std::string json)>;

class Host {
public:
    virtual ~Host() = default;
    // Sends an event with its JSON payload to the page. Thread-safe.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // Runs fn on the window (main) thread. Thread-safe.
    virtual void run_on_main(std::function<void()> fn) = 0;
    // The main window's native handle (the X11 window id), 0 when there is no window.
    virtual std::uintptr_t native_window_handle() const = 0;
    // Number of open windows (0 for a headless host).
    virtual int window_count() const = 0;
    // Ends the event loop; the process exits with code.
    virtual void exit(int code) = 0;
};

}  // namespace ruze::core
