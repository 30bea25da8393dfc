// libmpv makes and ends a Vulkan instance while it starts a player, and the Vulkan loader unloads
// the drivers with it. Mesa's software driver (lavapipe) keeps a block from its load in a global
// of its own: once the driver is unloaded, the leak checker finds the block with no pointer to it,
// from a module it cannot name, and fails the test. Loading every installed driver here for the
// life of the process (RTLD_NODELETE: the loader's own dlclose leaves it in place) keeps such
// blocks reachable, as they are in the application, which never unloads them before its end. Only
// the sanitizer builds need it; leaks through our own code still show.
#if defined(__SANITIZE_ADDRESS__)

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace {

// The driver's file named by one of the loader's manifests ("library_path": "...").
std::string library_path(const std::filesystem::path& manifest) {
    std::ifstream in(manifest);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto key = text.find("\"library_path\"");
    if (key == std::string::npos) return {};
    const auto open = text.find('"', text.find(':', key));
    if (open == std::string::npos) return {};
    const auto close = text.find('"', open + 1);
    if (close == std::string::npos) return {};
    return text.substr(open + 1, close - open - 1);
}

[[maybe_unused]] const bool kept = [] {
    for (const char* dir : {"/usr/share/vulkan/icd.d", "/etc/vulkan/icd.d"}) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            if (entry.path().extension() != ".json") continue;
            const std::string lib = library_path(entry.path());
            // A driver that does not load here is one the loader will not load either.
            if (!lib.empty()) dlopen(lib.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
        }
    }
    return true;
}();

}  // namespace

#endif
