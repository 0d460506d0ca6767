// Field table of the web-level settings record.
#include "lib/server/socket/web/web-settings.hpp"

namespace qf::server::socket::web {

const qf::configuration::Table& ConfigFields(std::type_identity<ServerHandlers>) {
  using qf::configuration::Field;
  static const auto t = qf::configuration::Table::Of<ServerHandlers>("ServerHandlers", {
      Field::Embedded<&ServerHandlers::Socket>("ServerHandlers"),
  });
  return t;
}

}  // namespace qf::server::socket::web
