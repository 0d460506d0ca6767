#include "config/external/external.hpp"

namespace qf::app::config::external {

using qf::configuration::Field;
using qf::configuration::Table;

namespace {
template <class R>
Table Backend(std::string_view name) {
  return Table::Of<R>(name, {
      Field::Member<&R::Network>("Network", "network"),
      Field::Member<&R::Address>("Address", "address"),
  });
}
}  // namespace

const Table& ConfigFields(std::type_identity<GRPC>) {
  static const Table t = Table::Of<GRPC>("GRPC", {
      Field::Member<&GRPC::Network>("Network", "network"),
      Field::Member<&GRPC::Address>("Address", "address"),
      Field::Member<&GRPC::MaxConcurrentCalls>("MaxConcurrentCalls", "maxConcurrentCalls"),
      Field::Member<&GRPC::CallTimeout>("CallTimeout", "callTimeout"),
  });
  return t;
}
const Table& ConfigFields(std::type_identity<Kafka>) {
  static const Table t = Backend<Kafka>("Kafka");
  return t;
}
const Table& ConfigFields(std::type_identity<Redis>) {
  static const Table t = Backend<Redis>("Redis");
  return t;
}
const Table& ConfigFields(std::type_identity<External>) {
  static const Table t = Table::Of<External>("External", {
      Field::Member<&External::GRPC>("GRPC", "grpc"),
      Field::Member<&External::Kafka>("Kafka", "kafka"),
      Field::Member<&External::Redis>("Redis", "redis"),
  });
  return t;
}

}  // namespace qf::app::config::external
