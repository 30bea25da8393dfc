/*
 * Starts the API's HTTP server and prepares the process for many clients. run_api_server completes
 * the state, freezes it in one shared const object and gives the server two callbacks that hold
 * it, so the state lives as long as they do. A listener that cannot be made ends in a null pointer
 * instead of an exception.
 */
#include "remote/api_server.h"

#include <sys/resource.h>

#include <memory>
#include <system_error>

#include "platform/log.h"

namespace ruze::remote {

std::uint64_t raise_open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        // lim takes the raised values only on success, so the return value is the limit really in
        // force.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return static_cast<std::uint64_t>(lim.rlim_cur);
}

std::shared_ptr<HttpServer> run_api_server(ApiState api, std::uint16_t port) {
    if (api.host_names.empty()) api.host_names = local_host_names();
    if (!api.events) api.events = EventBroadcast::create();
    try {
        // Copied first, because the next line moves api away and the server needs the channel as
        // well.
        auto events = api.events;
        auto shared = std::make_shared<const ApiState>(std::move(api));
        return std::make_shared<HttpServer>(
            port, [shared](const HttpRequest& req) { return handle_api_request(*shared, req); }, events,
            ServerLimits{}, [shared](const PeerAddress& peer) { return peer_trusted(*shared, peer); });
    } catch (const std::system_error& e) {
        // The code's own text, once: what() repeats it after the message it was made with.
        const std::string reason = e.code().message();
        platform::log::error("bind API listener on port " + std::to_string(port) + ": " + reason);
        // Still usable after the move above: app is a raw pointer, and moving the struct merely
        // copies it.
        if (api.app)
            core::emit_notify(*api.app, "API", "error",
                              "The remote-control server could not start on port " + std::to_string(port) + ": " +
                                  reason);
        return nullptr;
    }
}

}  // namespace ruze::remote
