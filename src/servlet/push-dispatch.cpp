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
#include "push/push-subscriber.hpp"

namespace qf::app::servlet {

namespace subscribe = gateway::subscribe;

namespace {

const Error errNoSubscriber = Error::New("Subscriber: the push subscriber is not running");

using SessionPtr = std::shared_ptr<server::socket::Session>;

// The sessions of one loop, served by a task on that loop: each write
// waits until the session's write side takes the payload, unless the
// connection stops first.
struct loopShare {
  asio::io_context::executor_type loop;
  std::vector<SessionPtr> sessions;
};

asio::awaitable<void> deliverOnLoop(std::shared_ptr<loopShare> share, std::shared_ptr<const std::string> payload,
                                    std::shared_ptr<server::socket::WaitGroup> done) {
  for (auto& s : share->sessions) {
    const bool delivered = co_await s->Write(*payload);
    metrics::Add(delivered ? metrics::Counter::PushDelivered : metrics::Counter::PushDroppedEnded);
  }
  done->Done();
}

// Hands the payload to every session and returns once each has taken it
// or ended. Sessions live on all the loops: each loop gets its share in one
// move and serves it on its own thread, so the loops deliver side by side.
asio::awaitable<void> deliverWaiting(std::vector<SessionPtr> sessions, std::string payload) {
  std::vector<std::shared_ptr<loopShare>> shares;
  for (auto& session : sessions) {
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
  auto done = std::make_shared<server::socket::WaitGroup>();
  done->Add(static_cast<int>(shares.size()));
  for (auto& share : shares) {
    auto loop = share->loop;
    asio::co_spawn(loop, deliverOnLoop(std::move(share), shared, done), asio::detached);
  }
  co_await done->Wait();
}

// A batch holds this many pushes at most before it goes.
constexpr std::size_t kBatchDeliveries = 4096;

}  // namespace

// Sessions that bound their queue take their pushes without waiting: each
// loop gets its share of the batch in one post, which nobody waits for, so
// one slow session holds up nobody. Posts to one loop run in order, and a
// share keeps the order of the messages, so every session gets its pushes
// in the order they were dispatched.
struct pushBatch {
  struct delivery {
    SessionPtr session;
    std::size_t payload;  // into payloads
  };
  struct share {
    asio::io_context::executor_type loop;
    std::vector<delivery> deliveries;
  };
  std::vector<std::string> payloads;
  std::vector<share> shares;
  std::size_t deliveries = 0;

  void Add(SessionPtr session, std::size_t payload) {
    const auto loop = session->get_executor();
    auto it = std::find_if(shares.begin(), shares.end(), [&](const share& s) { return s.loop == loop; });
    if (it == shares.end()) it = shares.insert(shares.end(), share{loop, {}});
    it->deliveries.push_back({std::move(session), payload});
    ++deliveries;
  }
  bool Full() const { return deliveries >= kBatchDeliveries; }

  void Send() {
    if (shares.empty()) {
      payloads.clear();
      return;
    }
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(payloads));
    for (auto& s : shares) {
      asio::post(s.loop, [shared, deliveries = std::move(s.deliveries)] {
        for (const auto& d : deliveries) {
          const bool taken = d.session->Offer((*shared)[d.payload]);
          metrics::Add(taken ? metrics::Counter::PushDelivered : metrics::Counter::PushDroppedEnded);
        }
      });
    }
    payloads.clear();
    shares.clear();
    deliveries = 0;
  }
};

WebappServlets::WebappServlets(std::shared_ptr<const gateway::external::grpc::Client> centralAPI,
                               std::shared_ptr<const push::PushSubscriber> subscriber)
    : RPCServlets(std::move(centralAPI)), subscriber_(std::move(subscriber)) {}

// The dispatch task runs where the subscriber receives: each message is
// handed over on one thread, and only the deliveries cross to the loops.
asio::awaitable<Error> WebappServlets::OnStart(server::ServerCtxPtr serverCtx) {
  auto subscriber = subscriber_->Running();
  if (!subscriber) co_return errNoSubscriber;
  co_return co_await asio::co_spawn(subscriber->GetExecutor(), startDispatch(std::move(serverCtx), subscriber),
                                    asio::use_awaitable);
}

asio::awaitable<Error> WebappServlets::startDispatch(server::ServerCtxPtr serverCtx,
                                                     std::shared_ptr<subscribe::Channels> subscriber) {
  auto queue = co_await subscriber->Subscribe(std::string(kWebappPath));
  if (!queue) co_return queue.error();
  // The servlet lives as long as the process; the task ends when the
  // subscriber closes the queue.
  asio::co_spawn(co_await asio::this_coro::executor, dispatchLoop(std::move(serverCtx), std::move(*queue)),
                 asio::detached);
  co_return Error{};
}

asio::awaitable<void> WebappServlets::OnStop(server::ServerCtxPtr) {
  auto subscriber = subscriber_->Running();
  Error err = errNoSubscriber;
  if (subscriber) err = co_await subscriber->Unsubscribe(std::string(kWebappPath));
  if (err) logging::Logger().Warn(err);
}

// A message handed over wakes the subscriber's next hand-over: one turn
// of the executor lets it come, so that a burst goes to the loops as one
// batch; the batch goes once no message is ready.
asio::awaitable<void> WebappServlets::dispatchLoop(server::ServerCtxPtr,
                                                   std::shared_ptr<subscribe::MessageChan> queue) {
  const auto ex = co_await asio::this_coro::executor;
  pushBatch batch;
  for (;;) {
    auto [ec, msg] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the channel was unsubscribed, or the subscriber stopped
    co_await dispatch(msg, batch);
    while (batch.deliveries > 0 && !batch.Full()) {
      co_await asio::post(ex, asio::use_awaitable);
      bool ready = false;
      // clang 14 cannot capture a structured binding: capture a plain reference.
      auto& next = msg;
      queue->try_receive([&](boost::system::error_code e, subscribe::Message m) {
        ready = !e;
        next = std::move(m);
      });
      if (!ready) break;
      co_await dispatch(msg, batch);
    }
    batch.Send();
  }
}

// The first target without a session here ends the message: targets after
// it get nothing. The sessions are looked up first, in order, then served.
asio::awaitable<void> WebappServlets::dispatch(subscribe::Message& msg, pushBatch& batch) {
  std::vector<SessionPtr> targets;
  switch (msg.TargetType) {
    case subscribe::TargetType::MEMBER_SESSION:
      for (const auto& id : msg.Targets) {
        auto session = connections.SessionOf(id);
        if (!session) {
          logging::Logger().Debugf("Client[{}] is not exist", util::encoding::EscapeCut(id));  // the publisher's id
          metrics::Add(metrics::Counter::PushDroppedNoSession);
          break;
        }
        targets.push_back(std::move(*session));
      }
      break;
    case subscribe::TargetType::MEMBER:
      for (const auto& member : msg.Targets) {
        auto sessions = connections.SessionsOf(member);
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
  // A session whose message loop has not published itself yet is skipped.
  std::vector<SessionPtr> waiting;
  bool batched = false;
  for (auto& session : targets) {
    if (!session) {
      metrics::Add(metrics::Counter::PushDroppedNoWriteQueue);
    } else if (session->Bounded()) {
      if (!batched) batch.payloads.push_back(msg.Message);
      batched = true;
      batch.Add(std::move(session), batch.payloads.size() - 1);
    } else {
      waiting.push_back(std::move(session));
    }
  }
  if (!waiting.empty()) co_await deliverWaiting(std::move(waiting), std::move(msg.Message));
}

}  // namespace qf::app::servlet
