#include "lib/server/socket/socket-readwrite-settings.hpp"

namespace qf::server::socket {

using qf::configuration::Field;
using qf::configuration::Table;

std::chrono::nanoseconds PingPeriodFor(std::chrono::nanoseconds pingTimeout) {
  // t * 9 / 10 == (t / 10) * 9 + (t % 10) * 9 / 10 for t >= 0, and the right
  // side cannot overflow, so even the largest time-out gives a sane period.
  const auto t = pingTimeout.count();
  const auto period = t / 10 * 9 + t % 10 * 9 / 10;
  // A zero period would make the ping ticker spin (or fail to build).
  return std::chrono::nanoseconds(period > 0 ? period : 1);
}

Error ReadWriteHandlers::Validate() {
  using std::chrono::nanoseconds;
  if (Error err = Base.Validate()) return err;
  if (PongTimeout <= nanoseconds::zero()) PongTimeout = kDefaultPongTimeout;
  if (PingTimeout <= nanoseconds::zero()) PingTimeout = kDefaultPingTimeout;
  if (PingPeriod <= nanoseconds::zero()) PingPeriod = PingPeriodFor(PingTimeout);
  return {};
}

const Table& ConfigFields(std::type_identity<ReadWriteHandlers>) {
  static const Table t = Table::Of<ReadWriteHandlers>("ReadWriteHandlers", {
      Field::Embedded<&ReadWriteHandlers::Base>("ReadWriteHandlers"),
      Field::Member<&ReadWriteHandlers::PongTimeout>("PongTimeout", "pongTimeout"),
      Field::Member<&ReadWriteHandlers::PingTimeout>("PingTimeout", "pingTimeout"),
      Field::Member<&ReadWriteHandlers::PingPeriod>("PingPeriod", "pingPeriod"),
      Field::Member<&ReadWriteHandlers::EnableCompression>("EnableCompression", "enableCompression"),
      Field::Member<&ReadWriteHandlers::MaxQueuedBytes>("MaxQueuedBytes", "maxQueuedBytes"),
  });
  return t;
}

}  // namespace qf::server::socket
