// The command dispatcher: maps each of the page's command names to its handler.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/host.h"

namespace ruze::shell {

// Routes one call. Returns false, touching nothing, for a name outside the command set; the
// caller then rejects the call with command_not_found_text. For a name in the set the reply is
// called exactly once: before returning for the commands that run in place on the window thread,
// later from a runtime task for the others.
bool invoke_handler(core::AppState& app, core::Host& host, std::string_view name, std::string args_json,
                    core::Reply reply);

// From now on every call of the set is answered at once with shutting_down_text, without running.
void stop_taking_commands();
// "the application is shutting down"
extern const char* const shutting_down_text;

// Whether the command runs on the live pool: it orders the outputs or the preview about, reads
// their state, or quits, and never queues behind library work.
bool is_live_command(std::string_view name);

// "Command {} not found"
std::string command_not_found_text(std::string_view name);

struct CommandInfo {
    std::string_view name;
    bool runs_in_place;  // on the window thread, before invoke_handler returns
};

// The whole command set in table order.
inline constexpr std::size_t kCommandCount = 65;
extern const std::array<CommandInfo, kCommandCount> command_set;

}  // namespace ruze::shell
