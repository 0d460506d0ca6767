#pragma once
// A servlet that writes every message it receives back to its sender.
//
// The pattern every servlet follows: take each message from the read queue,
// hand replies to the write queue, and watch the stop queue at every wait,
// since after the connection's loops have ended nobody takes from or gives
// to the other queues. Signal done exactly once on the way out.
#include <memory>

#include <boost/asio/experimental/parallel_group.hpp>

#include "lib/server/socket/web/servlet.hpp"

namespace qf::examples {

class EchoServlet : public server::socket::web::Servlets {
 public:
  using StopChan = server::socket::StopChan;
  using DoneChan = server::socket::DoneChan;
  using MessageChan = server::socket::MessageChan;

  asio::awaitable<void> Handle(server::ServletCtxPtr, std::shared_ptr<StopChan> stop, std::shared_ptr<DoneChan> done,
                               std::shared_ptr<MessageChan> read, std::shared_ptr<MessageChan> write) override {
    namespace ex = asio::experimental;
    for (;;) {
      // The try_ calls take the short way when the other side is already
      // waiting; otherwise wait for it and for the stop together.
      std::string msg;
      if (!read->try_receive([&msg](boost::system::error_code, std::string s) { msg = std::move(s); })) {
        auto [order, eStop, eRead, m] =
            co_await ex::make_parallel_group(stop->async_receive(asio::deferred), read->async_receive(asio::deferred))
                .async_wait(ex::wait_for_one(), asio::use_awaitable);
        if (eRead) break;  // stopped
        msg = std::move(m);
      }
      if (write->try_send(boost::system::error_code{}, std::move(msg))) continue;
      if (!co_await server::socket::HandOver(*stop, *write, std::move(msg))) break;  // stopped before the write loop took it
    }
    done->close();
  }
};

}  // namespace qf::examples
