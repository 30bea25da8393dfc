// The command dispatcher: maps each of the page's command names to its handler.
#pragma once

#include <array>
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

// "Command {} not found"
std::string command_not_found_text(std::string_view name);

struct CommandInfo {
    std::string_view name;
    bool runs_in_place;  // on the window thread, before invoke_handler returns
};

// The whole command set in table order.
extern const std::array<CommandInfo, 60> command_set;

}  // namespace ruze::shell
