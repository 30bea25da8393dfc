// The answer of every command, whichever subsystem runs it, and how it reaches the caller.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/host.h"
#include "model/json.h"

namespace ruze::core {

// A command's answer: the result as compact JSON, or the error text (plain, not yet quoted).
struct CommandResult {
    bool ok = true;
    std::string text;

    static CommandResult null() { return {true, "null"}; }
    static CommandResult json(std::string compact) { return {true, std::move(compact)}; }
    static CommandResult error(std::string message) { return {false, std::move(message)}; }
};

// The answer of a command whose subsystem is not in this build yet.
inline CommandResult not_available(std::string_view command) {
    return CommandResult::error("not available yet: " + std::string(command));
}

// The error value the page receives: the text as a JSON string.
inline std::string to_invoke_error(std::string_view text) {
    return model::json::quoted(text);
}

inline void send(const Reply& reply, const CommandResult& r) {
    if (r.ok)
        reply(true, r.text);
    else
        reply(false, to_invoke_error(r.text));
}

}  // namespace ruze::core
