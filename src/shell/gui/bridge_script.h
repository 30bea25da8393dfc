// The script injected at document start of every page: window.__RUZE__.
#pragma once

#include <string>

namespace ruze::shell {

// The bridge script with the invoke key held inside its closure.
std::string bridge_script(const std::string& invoke_key);

// Name of the script-message handler the bridge posts to.
inline constexpr const char* kBridgeHandlerName = "ruze";

}  // namespace ruze::shell
