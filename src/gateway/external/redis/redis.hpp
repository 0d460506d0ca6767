#pragma once
// The gateway's Redis pool, made from the "redis" section of the
// configuration. It dials nothing when made: the first borrower dials.
#include <memory>

#include "config/external/external.hpp"
#include "gateway/external/redis/pool.hpp"

namespace qf::gateway::external::redis {

// The gateway pool's settings. The two ages are nanoseconds, as
// configured: a connection given back is never lent again.
extern const PoolOptions kPoolOptions;

// The pool `section` configures; no section: no pool (null). A TLS set-up
// that cannot be made is the error.
Result<std::shared_ptr<Pool>> NewPool(const app::config::external::Redis* section);

}  // namespace qf::gateway::external::redis
