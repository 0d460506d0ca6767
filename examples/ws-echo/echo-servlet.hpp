#pragma once
// A servlet that writes every message it receives back to its sender.
#include <memory>
#include <optional>
#include <string>

#include "lib/server/socket/web/servlet.hpp"

namespace qf::examples {

class EchoServlet : public server::socket::web::Servlets {
 public:
  asio::awaitable<void> Handle(server::ServletCtxPtr, std::shared_ptr<server::socket::Session> session) override {
    for (;;) {
      std::optional<std::string> msg = co_await session->Next();
      if (!msg) break;  // the connection stopped
      if (!co_await session->Write(std::move(*msg))) break;
    }
  }
};

}  // namespace qf::examples
