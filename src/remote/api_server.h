// The running API server of the application.
#pragma once

#include <cstdint>
#include <memory>

#include "remote/api.h"

namespace ruze::remote {

// Binds 0.0.0.0:port and serves the API until the returned server goes. A listener that cannot
// be made is logged once with its reason ("bind API listener on port {}: {}") and told to the operator; the rest of the
// application goes on without the server. Null then.
std::shared_ptr<HttpServer> run_api_server(ApiState api, std::uint16_t port);

// Raises this process's soft limit on open descriptors to its hard limit: every client holds a
// socket, a download a file besides, and the usual soft limit of 1024 is soon reached. Returns
// the soft limit now in force (0 when it cannot be read).
std::uint64_t raise_open_file_limit();

}  // namespace ruze::remote
