// What every command does around its body: the answer value, the library edit with its save.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "model/json.h"
#include "model/state_store.h"
#include "core/app_state.h"
#include "core/command_result.h"

namespace ruze::commands {

// Runs edit on the library under the library lock. edit returns nullopt to go on to the save, or
// an answer (an error such as "scene not found") that ends the call unsaved. After the edit the
// whole State is saved before the call answers, its text made under the read lock and written
// after it (core::save_library), so that no reader waits for the disk; a failed save answers its
// message and the edit stays in memory.
template <class Edit>
core::CommandResult edit_library(core::AppState& app, Edit&& edit,
                                 core::CommandResult on_success = core::CommandResult::null()) {
    {
        std::lock_guard lock(app.library->mutex);
        if (std::optional<core::CommandResult> early = edit(app.library->state)) return std::move(*early);
    }
    platform::Status saved = core::save_library(*app.library);
    if (!saved) return core::CommandResult::error(saved.error().message);
    return on_success;
}

}  // namespace ruze::commands
