#pragma once
// The process-wide Redis pool, made from the "redis" section of the
// configuration. It dials nothing when made: the first borrower dials.
#include <memory>

#include "config/external/external.hpp"
#include "gateway/external/redis/pool.hpp"

namespace qf::gateway::external::redis {

// The process pool's settings. The two ages are nanoseconds, as
// configured: a connection given back is never lent again.
extern const PoolOptions kPoolOptions;

// No section: no pool.
void InitPackage(const app::config::external::Redis* section);
// Closes the pool (an error of closing is ignored) and forgets it.
void DestroyPackage(const app::config::external::Redis* section);

// The process pool; null before InitPackage, without a section and after
// DestroyPackage.
std::shared_ptr<Pool> ProcessPool();

}  // namespace qf::gateway::external::redis
