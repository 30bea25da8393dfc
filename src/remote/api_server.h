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

}  // namespace ruze::remote
