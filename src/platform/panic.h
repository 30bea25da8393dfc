// The one unrecoverable-failure path: writes the panic line to the log and to standard error, and
// exits with status 101.
#pragma once

#include <source_location>
#include <string_view>

namespace ruze::platform {

[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Routes std::terminate (uncaught exceptions, also those escaping a thread) into panic().
void install_panic_hook();

// Run once by panic() before the process ends: removes what the process leaves on the machine
// (shared memory, lock files, helper processes). Set by the application; none by default.
void on_panic(void (*last)());

// The record text: "panic: panicked at {file}:{line}:{column}:\n{message}" (no message part when
// the message is empty).
std::string panic_text(std::string_view message, const std::source_location& where);

}  // namespace ruze::platform
