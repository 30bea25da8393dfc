#include "remote/api_server.h"

#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/log.h"

namespace ruze::remote {

bool run_api_server(ApiState api, std::uint16_t port) {
    // Servers live until the process ends; nothing stops them.
    static std::mutex mutex;
    static std::vector<std::unique_ptr<HttpServer>>* running = new std::vector<std::unique_ptr<HttpServer>>;
    if (api.host_names.empty()) api.host_names = local_host_names();
    if (!api.events) api.events = EventBroadcast::create();
    try {
        auto events = api.events;
        auto shared = std::make_shared<const ApiState>(std::move(api));
        auto server = std::make_unique<HttpServer>(
            port, [shared](const HttpRequest& req) { return handle_api_request(*shared, req); }, events);
        std::lock_guard lock(mutex);
        running->push_back(std::move(server));
        return true;
    } catch (const std::system_error& e) {
        const std::string why = std::string("bind API listener: ") + e.what();
        log::error(why);
        if (api.app)
            core::emit_notify(*api.app, "API", "error",
                              "The remote-control server could not start on port " + std::to_string(port) + ": " +
                                  e.what());
        return false;
    }
}

}  // namespace ruze::remote
