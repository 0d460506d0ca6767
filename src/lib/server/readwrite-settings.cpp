/*
 * Normalizes the read and write settings and describes them to the configuration loader. Loading
 * has to come before Validate, since values set afterwards are not corrected.
 */
#include "lib/server/readwrite-settings.hpp"

namespace qf::server {

using qf::configuration::Field;
using qf::configuration::Table;

Error ReadWriteHandlers::Validate() {
  using std::chrono::nanoseconds;
  // Zero means unset here and becomes 4096. For the sizes and timeouts below zero is a valid
  // value, so a ReadBufferSize of -1 becomes 0 and a 0 stays.
  if (MaxMessageSize <= 0) MaxMessageSize = kDefaultMaxMessageSize;
  if (ReadBufferSize < 0) ReadBufferSize = 0;
  if (WriteBufferSize < 0) WriteBufferSize = 0;
  if (ReadTimeout < nanoseconds::zero()) ReadTimeout = nanoseconds::zero();
  if (WriteTimeout < nanoseconds::zero()) WriteTimeout = nanoseconds::zero();
  return {};
}

const Table& ConfigFields(std::type_identity<ReadWriteHandlers>) {
  static const Table t = Table::Of<ReadWriteHandlers>("ReadWriteHandlers", {
      Field::Member<&ReadWriteHandlers::MaxMessageSize>("MaxMessageSize", "maxMessageSize"),
      Field::Member<&ReadWriteHandlers::ReadBufferSize>("ReadBufferSize", "readBufferSize"),
      Field::Member<&ReadWriteHandlers::WriteBufferSize>("WriteBufferSize", "writeBufferSize"),
      Field::Member<&ReadWriteHandlers::ReadTimeout>("ReadTimeout", "readTimeout"),
      Field::Member<&ReadWriteHandlers::WriteTimeout>("WriteTimeout", "writeTimeout"),
  });
  return t;
}

}  // namespace qf::server
