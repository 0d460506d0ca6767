// Field table of the RPC-level settings record.
#include "gateway/rpc/settings/rpc-settings.hpp"

namespace qf::gateway::rpc::settings {

const qf::configuration::Table& ConfigFields(std::type_identity<ServerHandlers>) {
  using qf::configuration::Field;
  // Built on the first call, under the language's guarantee that a static local is initialised
  // once even when threads race; later calls return the same table. The three limits sit beside
  // the embedded web level's fields.
  static const auto t = qf::configuration::Table::Of<ServerHandlers>("ServerHandlers", {
      Field::Embedded<&ServerHandlers::Web>("ServerHandlers"),
      Field::Member<&ServerHandlers::MaxSessionsPerMember>("MaxSessionsPerMember", "maxSessionsPerMember"),
      Field::Member<&ServerHandlers::RequestRate>("RequestRate", "requestRate"),
      Field::Member<&ServerHandlers::RequestBurst>("RequestBurst", "requestBurst"),
  });
  return t;
}

}  // namespace qf::gateway::rpc::settings
