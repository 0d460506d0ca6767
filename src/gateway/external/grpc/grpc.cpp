#include "gateway/external/grpc/grpc.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <grpcpp/grpcpp.h>

#include "api/server_grpc/server_grpc.grpc.pb.h"
#include "lib/asio/slots.hpp"
#include "lib/logging/logging.hpp"
#include "lib/metrics/metrics.hpp"

namespace qf::gateway::external::grpc {

const Error ErrNotInitialized = Error::New("GRPC Client is not initialized");

namespace {

struct client {
  client(std::shared_ptr<::grpc::Channel> ch, std::chrono::nanoseconds timeout, std::int64_t calls)
      : channel(std::move(ch)), stub(QuenfallApiServer::NewStub(channel)), callTimeout(timeout), slots(static_cast<std::size_t>(calls)) {}
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<QuenfallApiServer::Stub> stub;
  std::chrono::nanoseconds callTimeout;
  mutable Slots slots;  // calls in flight at once: a token each
};

// Written at start-up, before any connection exists; read by every call.
std::shared_ptr<const client> theClient;

std::shared_ptr<const client> current() { return std::atomic_load(&theClient); }

// What one call owns while gRPC runs it on its threads.
struct call {
  ::grpc::ClientContext ctx;
  ServerInput request;
  ServerOutput response;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The unary call, completed on the calling task's executor. The call slot
// the caller holds goes back as soon as gRPC has finished the call, on
// gRPC's thread: the next waiter's call then starts while this task is
// still on its way back to its loop.
asio::awaitable<::grpc::Status> invoke(std::shared_ptr<const client> cl, std::shared_ptr<call> c) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(::grpc::Status)>(
      [cl = std::move(cl), c](auto handler) {
        using Handler = decltype(handler);
        struct pending {
          Handler handler;
          asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
        };
        auto ex = asio::get_associated_executor(handler);
        auto p = std::make_shared<pending>(pending{std::move(handler), asio::make_work_guard(ex)});
        cl->stub->async()->exec(&c->ctx, &c->request, &c->response, [cl, c, p](::grpc::Status status) {
          cl->slots.Release();
          auto home = p->work.get_executor();
          asio::post(home, [p, status = std::move(status)]() mutable {
            p->work.reset();
            std::move(p->handler)(std::move(status));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace

std::string StatusCodeName(int code) {
  static const char* const names[] = {"OK",       "Canceled",         "Unknown",          "InvalidArgument",
                                      "DeadlineExceeded", "NotFound", "AlreadyExists",    "PermissionDenied",
                                      "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
                                      "Unimplemented", "Internal",    "Unavailable",      "DataLoss",
                                      "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(names))) return names[code];
  return "Code(" + std::to_string(code) + ")";
}

ChannelState CurrentChannelState() {
  std::shared_ptr<const client> cl = current();
  if (!cl) return ChannelState::NotConfigured;
  switch (cl->channel->GetState(true)) {
    case GRPC_CHANNEL_IDLE: return ChannelState::Idle;
    case GRPC_CHANNEL_CONNECTING: return ChannelState::Connecting;
    case GRPC_CHANNEL_READY: return ChannelState::Ready;
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return ChannelState::TransientFailure;
    case GRPC_CHANNEL_SHUTDOWN: return ChannelState::Shutdown;
  }
  return ChannelState::Shutdown;
}

std::string_view ChannelStateName(ChannelState s) {
  switch (s) {
    case ChannelState::NotConfigured: return "NOT_CONFIGURED";
    case ChannelState::Idle: return "IDLE";
    case ChannelState::Connecting: return "CONNECTING";
    case ChannelState::Ready: return "READY";
    case ChannelState::TransientFailure: return "TRANSIENT_FAILURE";
    case ChannelState::Shutdown: return "SHUTDOWN";
  }
  return "SHUTDOWN";
}

void InitPackage(const app::config::external::GRPC* config) {
  if (config == nullptr) {
    std::atomic_store(&theClient, std::shared_ptr<const client>());
    return;
  }
  // Connects in the background and reconnects by itself.
  auto channel = ::grpc::CreateChannel(config->Address, ::grpc::InsecureChannelCredentials());
  if (!channel) logging::Logger().Panicf("GRPC: cannot dial {}", config->Address);
  std::shared_ptr<const client> c = std::make_shared<const client>(
      channel, std::max(std::chrono::nanoseconds(0), config->CallTimeout),
      std::max<std::int64_t>(1, config->MaxConcurrentCalls));
  std::atomic_store(&theClient, std::move(c));
  logging::Logger().Infof("GRPC: connected to {}", config->Address);
}

asio::awaitable<Result<std::string>> Exec(Metadata metadata, std::string method, std::vector<std::string> params) {
  std::shared_ptr<const client> cl = current();
  if (!cl) {
    metrics::Add(metrics::Counter::RpcNotSent);
    co_return ErrNotInitialized;
  }
  const auto dot = method.find('.');
  if (dot == std::string::npos) {
    metrics::Add(metrics::Counter::RpcNotSent);
    co_return Errorf("method must have the form target.method: {:?}", method);
  }
  const std::string rest = method.substr(dot + 1);

  auto c = std::make_shared<call>();
  c->request.set_target(method.substr(0, dot));
  c->request.set_method(rest.substr(0, rest.find('.')));
  for (auto& p : params) c->request.add_params(std::move(p));
  for (auto& [key, value] : metadata) c->ctx.AddMetadata(lower(key), value);
  if (cl->callTimeout.count() > 0) {
    c->ctx.set_deadline(std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(cl->callTimeout));
  }

  const auto queued = std::chrono::steady_clock::now();
  co_await cl->slots.Acquire();
  const auto sent = std::chrono::steady_clock::now();
  metrics::Observe(metrics::Histogram::CallLockWait, sent - queued);
  const ::grpc::Status status = co_await invoke(cl, c);
  metrics::Observe(metrics::Histogram::RpcLatency, std::chrono::steady_clock::now() - sent);
  if (!status.ok()) {
    metrics::RpcStatus(status.error_code());
    co_return Errorf("rpc error: code = {} desc = {}", StatusCodeName(status.error_code()), status.error_message());
  }
  metrics::Add(metrics::Counter::RpcOk);
  co_return std::move(*c->response.mutable_result());
}

}  // namespace qf::gateway::external::grpc
