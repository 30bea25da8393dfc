// What every command does around its body: the answer value, the library edit with its save.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "model/json.h"
#include "model/state_store.h"
#include "shell/app_state.h"
#include "shell/host.h"

namespace ruze::commands {

// A command's answer: the result as compact JSON, or the error text (plain, not yet quoted).
struct CommandResult {
    bool ok = true;
    std::string text;

    static CommandResult null() { return {true, "null"}; }
    static CommandResult json(std::string compact) { return {true, std::move(compact)}; }
    static CommandResult error(std::string message) { return {false, std::move(message)}; }
};

// The error value the page receives: the text as a JSON string.
inline std::string to_invoke_error(std::string_view text) { return json::quoted(text); }

inline void send(const shell::Reply& reply, const CommandResult& r) {
    if (r.ok)
        reply(true, r.text);
    else
        reply(false, to_invoke_error(r.text));
}

// Runs edit on the library under the library lock. edit returns nullopt to go on to the save, or
// an answer (an error such as "scene not found") that ends the call unsaved. After the edit the
// whole State is saved while the lock is still held; a failed save answers its message and the
// edit stays in memory.
template <class Edit>
CommandResult edit_library(shell::AppState& app, Edit&& edit, CommandResult on_success = CommandResult::null()) {
    std::lock_guard lock(app.library->mutex);
    if (std::optional<CommandResult> early = edit(app.library->state)) return std::move(*early);
    Status saved = save_state(app.library->state);
    if (!saved) return CommandResult::error(saved.error().message);
    return on_success;
}

}  // namespace ruze::commands
