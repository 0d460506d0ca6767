// The push channel's dispatch loop of the member servlet: each message's
// sessions looked up in the registry, then its payload handed to them on
// their own loops.
#include <algorithm>
#include <iterator>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

#include "lib/logging/logging.hpp"
#include "gateway/metrics/metrics.hpp"
#include "gateway/subscribe/channels.hpp"
#include "lib/server/socket/server-readwriter.hpp"
#include "lib/util/encoding/quote.hpp"
#include "servlet/webapp-servlet.hpp"
#include "push/push-subscriber.hpp"

namespace qf::app::servlet {

namespace metrics = gateway::metrics;
namespace subscribe = gateway::subscribe;

namespace {

const Error errNoSubscriber = Error::New("Subscriber: the push subscriber is not running");

using SessionPtr = std::shared_ptr<server::socket::Session>;

// A batch holds this many pushes at most before it goes.
constexpr std::size_t kBatchDeliveries = 4096;
// Turns of the executor a batch waits for the next message before it goes.
constexpr int kGatherTurns = 8;

struct delivery {
  SessionPtr session;
  std::size_t payload;  // into the batch's payloads
};

// One loop's part of a batch, served on that loop in the order of the
// batch. A session that bounds its queue takes its push at once, or is
// closed as a slow consumer; one that does not is waited for before the
// share goes on, so that its pushes keep their order.
struct loopShare {
  std::shared_ptr<const std::vector<server::socket::SharedMessagePtr>> payloads;
  std::vector<delivery> deliveries;
  std::shared_ptr<server::socket::WaitGroup> done;  // null: nobody waits for the share
};

void count(bool delivered) {
  metrics::Add(delivered ? metrics::Counter::PushDelivered : metrics::Counter::PushDroppedEnded);
}

// Offers the deliveries from `next` on; where one must be waited for.
std::size_t offerFrom(loopShare& share, std::size_t next) {
  for (; next < share.deliveries.size(); ++next) {
    const delivery& d = share.deliveries[next];
    const bool more = next + 1 < share.deliveries.size() && share.deliveries[next + 1].session == d.session;
    if (d.session->Offer((*share.payloads)[d.payload], more)) {
      count(true);
    } else if (d.session->Bounded()) {
      count(false);
    } else {
      break;
    }
  }
  return next;
}

asio::awaitable<void> serveWaiting(std::shared_ptr<loopShare> share, std::size_t next) {
  while (next < share->deliveries.size()) {
    const delivery& d = share->deliveries[next];
    count(co_await d.session->Write((*share->payloads)[d.payload]));
    next = offerFrom(*share, next + 1);
  }
}

// On the share's loop. Only a session that makes it wait costs a task.
void serve(std::shared_ptr<loopShare> share) {
  const std::size_t wait = offerFrom(*share, 0);
  if (wait == share->deliveries.size()) {
    if (share->done) share->done->Done();
    return;
  }
  auto loop = share->deliveries[wait].session->get_executor();
  asio::co_spawn(loop, serveWaiting(share, wait), [share](std::exception_ptr) {
    if (share->done) share->done->Done();
  });
}

}  // namespace

// The pushes of a burst, gathered into one share per loop: each loop gets
// its share in one post, and posts to one loop run in order. Sessions that
// bound their queue are not waited for, so one slow session holds up
// nobody. When the batch reaches a session that does not, the dispatcher
// waits until every share has been served (once per batch, not per push):
// it never runs ahead of such a session's write side.
struct pushBatch {
  struct share {
    asio::io_context::executor_type loop;
    std::vector<delivery> deliveries;
  };
  std::vector<server::socket::SharedMessagePtr> payloads;
  std::vector<share> shares;
  std::size_t deliveries = 0;
  bool waits = false;

  void Add(SessionPtr session, std::size_t payload) {
    const auto loop = session->get_executor();
    auto it = std::find_if(shares.begin(), shares.end(), [&](const share& s) { return s.loop == loop; });
    if (it == shares.end()) it = shares.insert(shares.end(), share{loop, {}});
    waits = waits || !session->Bounded();
    it->deliveries.push_back({std::move(session), payload});
    ++deliveries;
  }
  bool Full() const { return deliveries >= kBatchDeliveries; }
  // A push's bytes, held once however many sessions it goes to.
  std::size_t Keep(std::string bytes) {
    payloads.push_back(server::socket::NewSharedMessage(std::move(bytes)));
    return payloads.size() - 1;
  }

  asio::awaitable<void> Send() {
    auto done = waits && !shares.empty() ? std::make_shared<server::socket::WaitGroup>() : nullptr;
    if (done) done->Add(static_cast<std::int64_t>(shares.size()));
    auto shared = std::make_shared<const std::vector<server::socket::SharedMessagePtr>>(std::move(payloads));
    for (auto& s : shares) {
      // A session's pushes side by side, still in their order, so that
      // they can leave in one write; sessions owe each other no order.
      std::stable_sort(s.deliveries.begin(), s.deliveries.end(),
                       [](const delivery& a, const delivery& b) { return a.session < b.session; });
      auto part = std::make_shared<loopShare>(loopShare{shared, std::move(s.deliveries), done});
      asio::post(s.loop, [part = std::move(part)]() mutable { serve(std::move(part)); });
    }
    payloads.clear();
    shares.clear();
    deliveries = 0;
    waits = false;
    if (done) co_await done->Wait();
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

namespace {
// Takes the next batch if one is ready.
bool tryTake(subscribe::MessageChan& queue, subscribe::Messages& out) {
  bool ready = false;
  queue.try_receive([&](boost::system::error_code e, subscribe::Messages m) {
    ready = !e;
    if (ready) out = std::move(m);
  });
  return ready;
}
}  // namespace

// The source hands over what one read of its server brought as one batch;
// the next batch, a few turns of the executor away (the source's reader,
// then the decoding), joins it while the executor keeps turning, so that
// a burst goes to the loops as one batch; it goes once nothing has come
// for a few turns, or when it is full.
asio::awaitable<void> WebappServlets::dispatchLoop(server::ServerCtxPtr,
                                                   std::shared_ptr<subscribe::MessageChan> queue) {
  const auto ex = co_await asio::this_coro::executor;
  pushBatch batch;
  subscribe::Messages msgs;
  for (;;) {
    auto [ec, first] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the channel was unsubscribed, or the subscriber stopped
    msgs = std::move(first);
    for (auto& msg : msgs) dispatch(msg, batch);
    for (int idle = 0; batch.deliveries > 0 && !batch.Full() && idle < kGatherTurns;) {
      co_await asio::post(ex, asio::use_awaitable);
      if (tryTake(*queue, msgs)) {
        for (auto& msg : msgs) dispatch(msg, batch);
        idle = 0;
      } else {
        ++idle;
      }
    }
    msgs.clear();
    co_await batch.Send();
  }
}

// Every target is looked up, in order: one without a session here is
// passed over, and the targets after it are still served (with several
// gateways, each holds only some of a message's targets). A target listed
// twice is served twice.
void WebappServlets::dispatch(subscribe::Message& msg, pushBatch& batch) {
  std::vector<SessionPtr> targets;
  switch (msg.TargetType) {
    case subscribe::TargetType::MEMBER_SESSION:
      for (const auto& id : msg.Targets) {
        auto session = connections.SessionOf(id);
        if (!session) {
          logging::Logger().Debugf("Client[{}] is not exist", util::encoding::EscapeCut(id));  // the publisher's id
          metrics::Add(metrics::Counter::PushDroppedNoSession);
          continue;
        }
        targets.push_back(std::move(*session));
      }
      break;
    case subscribe::TargetType::MEMBER:
      for (const auto& member : msg.Targets) {
        auto sessions = connections.SessionsOf(member);
        if (sessions.empty()) metrics::Add(metrics::Counter::PushDroppedNoSession);
        std::move(sessions.begin(), sessions.end(), std::back_inserter(targets));
      }
      break;
    case subscribe::TargetType::PROBE:
      // A kind of client this gateway never admits: nobody here to serve.
      if (subscribe::MessageEntryPasses()) logging::Logger().Warnf("Subscriber: TargetType PROBE is not served by this gateway");
      return;
    default:
      if (subscribe::MessageEntryPasses())
        logging::Logger().Warnf("Subscriber: Unknown TargetType {}", subscribe::String(msg.TargetType));
      return;
  }
  // A session whose message loop has not published itself yet is skipped.
  std::optional<std::size_t> payload;
  for (auto& session : targets) {
    if (!session) {
      metrics::Add(metrics::Counter::PushDroppedNoWriteQueue);
      continue;
    }
    if (!payload) payload = batch.Keep(std::move(msg.Message));
    batch.Add(std::move(session), *payload);
  }
}

}  // namespace qf::app::servlet
