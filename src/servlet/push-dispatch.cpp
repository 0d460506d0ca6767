// The push channel's dispatch loop of the member servlet: each message's
// sessions looked up in the registry, then its payload handed to them on
// their own loops.
#include <algorithm>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

#include "lib/logging/logging.hpp"
#include "lib/metrics/metrics.hpp"
#include "lib/server/socket/server-readwriter.hpp"
#include "lib/util/encoding/quote.hpp"
#include "servlet/webapp-servlet.hpp"
#include "subscribe/subscribe.hpp"

namespace qf::app::servlet {

namespace subscribe = gateway::subscribe;

namespace {

const Error errNoSubscriber = Error::New("Subscriber: the push subscriber is not running");

// The sessions of one loop, served by a task on that loop: each write
// waits until the session's write side takes the payload, unless the
// connection stops first.
struct loopShare {
  asio::any_io_executor loop;
  std::vector<std::shared_ptr<::qf::server::socket::Session>> sessions;
};

asio::awaitable<void> deliverOnLoop(std::shared_ptr<loopShare> share, std::shared_ptr<const std::string> payload,
                                    std::shared_ptr<::qf::server::socket::WaitGroup> done) {
  for (auto& s : share->sessions) {
    const bool delivered = co_await s->Write(*payload);
    metrics::Add(delivered ? metrics::Counter::PushDelivered : metrics::Counter::PushDroppedEnded);
  }
  done->Done();
}

// Sessions that bound their queue take the payload without waiting: the
// loop's share is handed over in one post and not waited for, so one slow
// session holds up nobody. Posts to one loop run in order, so every
// session gets its pushes in the order they were dispatched.
void offerOnLoop(std::shared_ptr<loopShare> share, std::shared_ptr<const std::string> payload) {
  auto loop = share->loop;
  asio::post(loop, [share = std::move(share), payload = std::move(payload)] {
    for (auto& s : share->sessions) {
      metrics::Add(s->Offer(*payload) ? metrics::Counter::PushDelivered : metrics::Counter::PushDroppedEnded);
    }
  });
}

// Hands the payload to every session and returns once each has taken it
// or ended (at once for sessions that bound their queue). Sessions live on
// all the loops: each loop gets its share in one move and serves it on its
// own thread, so the loops deliver side by side. A session whose message
// loop has not published itself yet is skipped.
asio::awaitable<void> deliverAll(std::vector<connection> targets, std::string payload) {
  std::vector<std::shared_ptr<loopShare>> shares;
  for (auto& c : targets) {
    auto session = std::move(c.session);
    if (!session) {
      metrics::Add(metrics::Counter::PushDroppedNoWriteQueue);
      continue;
    }
    auto loop = session->get_executor();
    auto it = std::find_if(shares.begin(), shares.end(), [&](const auto& s) { return s->loop == loop; });
    if (it == shares.end()) {
      shares.push_back(std::make_shared<loopShare>(loopShare{std::move(loop), {}}));
      it = shares.end() - 1;
    }
    (*it)->sessions.push_back(std::move(session));
  }
  if (shares.empty()) co_return;
  auto shared = std::make_shared<const std::string>(std::move(payload));
  auto done = std::make_shared<::qf::server::socket::WaitGroup>();
  bool waiting = false;
  for (auto& share : shares) {
    // Every session of a server has the same settings.
    if (share->sessions.front()->Bounded()) {
      offerOnLoop(std::move(share), shared);
      continue;
    }
    done->Add(1);
    waiting = true;
    auto loop = share->loop;
    asio::co_spawn(loop, deliverOnLoop(std::move(share), shared, done), asio::detached);
  }
  if (waiting) co_await done->Wait();
}

}  // namespace

// The dispatch task runs where the subscriber receives: each message is
// handed over on one thread, and only the deliveries cross to the loops.
asio::awaitable<Error> WebappServlets::OnStart(::qf::server::ServerCtxPtr serverCtx) {
  auto subscriber = ::qf::app::subscribe::Subscriber();
  if (!subscriber) co_return errNoSubscriber;
  co_return co_await asio::co_spawn(subscriber->GetExecutor(), startDispatch(std::move(serverCtx), subscriber),
                                    asio::use_awaitable);
}

asio::awaitable<Error> WebappServlets::startDispatch(::qf::server::ServerCtxPtr serverCtx,
                                                     std::shared_ptr<subscribe::redis::Subscribers> subscriber) {
  auto queue = co_await subscriber->Subscribe(std::string(kWebappPath));
  if (!queue) co_return queue.error();
  // The servlet lives as long as the process; the task ends when the
  // subscriber closes the queue.
  asio::co_spawn(co_await asio::this_coro::executor, dispatchLoop(std::move(serverCtx), std::move(*queue)),
                 asio::detached);
  co_return Error{};
}

asio::awaitable<void> WebappServlets::OnStop(::qf::server::ServerCtxPtr) {
  auto subscriber = ::qf::app::subscribe::Subscriber();
  Error err = errNoSubscriber;
  if (subscriber) err = co_await subscriber->Unsubscribe(std::string(kWebappPath));
  if (err) logging::Logger().Warn(err);
}

asio::awaitable<void> WebappServlets::dispatchLoop(::qf::server::ServerCtxPtr,
                                                   std::shared_ptr<subscribe::MessageChan> queue) {
  for (;;) {
    auto [ec, msg] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the channel was unsubscribed, or the subscriber stopped
    co_await dispatch(msg);
  }
}

// The first target without a session here ends the message: targets after
// it get nothing. The sessions are looked up first, in order, then served.
asio::awaitable<void> WebappServlets::dispatch(const subscribe::Message& msg) {
  std::vector<connection> targets;
  switch (msg.TargetType) {
    case subscribe::TargetType::MEMBER_SESSION:
      for (const auto& id : msg.Targets) {
        auto c = connections.Load(id);
        if (!c) {
          logging::Logger().Debugf("Client[{}] is not exist", util::encoding::EscapeCut(id));  // the publisher's id
          metrics::Add(metrics::Counter::PushDroppedNoSession);
          break;
        }
        targets.push_back(std::move(*c));
      }
      break;
    case subscribe::TargetType::MEMBER:
      for (const auto& member : msg.Targets) {
        auto sessions = getMemberConnections(member);
        if (sessions.empty()) {
          metrics::Add(metrics::Counter::PushDroppedNoSession);
          break;
        }
        std::move(sessions.begin(), sessions.end(), std::back_inserter(targets));
      }
      break;
    default:
      logging::Logger().Warnf("Subscriber: Unknown TargetType {}", subscribe::String(msg.TargetType));
      co_return;
  }
  co_await deliverAll(std::move(targets), msg.Message);
}

}  // namespace qf::app::servlet
