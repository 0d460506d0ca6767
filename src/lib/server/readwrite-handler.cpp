/*
 * Normalizes the read and write settings in place: only MaxMessageSize has a default, while
 * negative buffer sizes and timeouts become zero and zero itself is kept.
 */
#include "lib/server/readwrite-handler.hpp"

namespace qf::server {

Error ReadWriteHandlers::Validate() {
  using std::chrono::nanoseconds;
  if (MaxMessageSize <= 0) MaxMessageSize = kDefaultMaxMessageSize;
  if (ReadBufferSize < 0) ReadBufferSize = 0;
  if (WriteBufferSize < 0) WriteBufferSize = 0;
  if (ReadTimeout < nanoseconds::zero()) ReadTimeout = nanoseconds::zero();
  if (WriteTimeout < nanoseconds::zero()) WriteTimeout = nanoseconds::zero();
  return {};
}

}  // namespace qf::server
