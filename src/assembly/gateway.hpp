#pragma once
// The gateway put together from its configuration: the member servlet
// under "/webapp" on a web server with the configured settings, run through
// the gateway level's lifecycle.
#include <memory>

#include "config/config.hpp"
#include "lib/server/socket/web/server.hpp"
#include "assembly/backends.hpp"

namespace qf::app::assembly {

// `config` must hold "serverHandler" and outlive the server; `backends`
// open and close with it and are handed to the servlets that use them.
// `loops`: event loops to serve connections on (<= 0: one per core).
std::unique_ptr<qf::server::socket::web::Server> New(const config::Config& config, std::shared_ptr<Backends> backends,
                                                     int loops = 0);

}  // namespace qf::app::assembly
