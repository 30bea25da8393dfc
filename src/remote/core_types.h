// Shared application types as this subsystem names them.
#pragma once

#include "shell/app_state.h"
#include "shell/events.h"
#include "shell/host.h"

namespace ruze::core {
using shell::AppState;
using shell::ClientAccess;
using shell::Host;
using shell::Library;
using shell::Locked;
using shell::NdiHandle;
using shell::PreviewPlayer;
using shell::QzmHandle;
using shell::emit_event;
using shell::emit_notify;
}  // namespace ruze::core
