#include "platform/panic.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/log.h"

namespace ruze::platform {

std::string panic_text(std::string_view message, const std::source_location& where) {
    std::string s = "panic: panicked at ";
    s += where.file_name();
    s += ':';
    s += std::to_string(where.line());
    s += ':';
    s += std::to_string(where.column());
    if (!message.empty()) {
        s += ":\n";
        s += message;
    }
    return s;
}

namespace {
std::atomic<void (*)()> g_on_panic{nullptr};
}  // namespace

void on_panic(void (*last)()) { g_on_panic.store(last); }

[[noreturn]] void panic(std::string_view message, std::source_location where) {
    std::string text = panic_text(message, where);
    if (log::is_open()) log::error(text);
    // Also on standard error: started from a terminal or a script, a refused start must say why,
    // and before the log is open this is the only place left.
    text += '\n';
    (void)!::write(2, text.data(), text.size());
    // Once: a second panic (on another thread, or inside the removal) ends the process as it is.
    if (void (*last)() = g_on_panic.exchange(nullptr)) last();
    std::_Exit(101);
}

namespace {

[[noreturn]] void on_terminate() {
    std::string what;
    if (auto ep = std::current_exception()) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
    }
    // An uncaught exception carries no useful source location of its own.
    panic(what.empty() ? std::string_view{} : std::string_view{what},
          std::source_location::current());
}

}  // namespace

void install_panic_hook() { std::set_terminate(on_terminate); }

}  // namespace ruze::platform
