#include "gateway/external/grpc/grpc.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <grpcpp/grpcpp.h>

#include "api/server_grpc/server_grpc.grpc.pb.h"
#include "gateway/external/grpc/availability.hpp"
#include "gateway/external/grpc/call-slots.hpp"
#include "lib/logging/logging.hpp"
#include "gateway/metrics/metrics.hpp"
#include "lib/util/encoding/ascii.hpp"
#include "lib/util/encoding/hex.hpp"
#include "lib/util/encoding/quote.hpp"
#include "lib/util/encoding/utf8.hpp"

namespace qf::gateway::external::grpc {

const Error ErrNotInitialized = Error::New("GRPC Client is not initialized");
const Error ErrSessionEnded = Error::New("the session ended before its call was sent");
const Error ErrNotUTF8 =
    Error::New("rpc error: code = Internal desc = grpc: error while marshaling: string field contains invalid UTF-8");

namespace {

// What one call owns while it waits for a slot and while gRPC runs it.
struct call {
  Caller caller;
  ::grpc::ClientContext ctx;
  ServerInput request;
  ServerOutput response;
  std::chrono::steady_clock::time_point queued, sent;
  // Takes the outcome back to the calling task's loop, and the call with
  // it: what is left of the call and its channel is released there, never
  // on gRPC's thread, where destroying a client's last channel would join
  // that very thread.
  std::function<void(::grpc::Status, std::shared_ptr<call>)> done;
};

// The calls in flight (at most `slots`) and those waiting for one; shared
// by every loop and gRPC's threads. A call that ends starts the next
// waiting one itself, on gRPC's thread, before its own outcome travels
// back: the central API is never left idle while a waiter's loop wakes up.
class callQueue {
 public:
  explicit callQueue(std::size_t slots) : slots_(slots) {}

  void Submit(QuenfallApiServer::Stub& stub, std::shared_ptr<call> c) {
    std::optional<std::shared_ptr<call>> now;
    {
      std::lock_guard lk(mu_);
      const std::string member = c->caller.member;
      now = slots_.Submit(member, std::move(c));
    }
    if (now) start(stub, std::move(*now));
  }

 private:
  void start(QuenfallApiServer::Stub& stub, std::shared_ptr<call> c) {
    c->sent = std::chrono::steady_clock::now();
    metrics::Observe(metrics::Histogram::CallLockWait, c->sent - c->queued);
    call* raw = c.get();
    stub.async()->exec(&raw->ctx, &raw->request, &raw->response,
                       [this, &stub, c = std::move(c)](::grpc::Status status) mutable {
                         finished(stub, c->caller.member);
                         auto done = std::move(c->done);
                         done(std::move(status), std::move(c));
                       });
  }

  // The slot goes to the next waiting call whose session is still there;
  // the calls of sessions that ended meanwhile end unsent.
  void finished(QuenfallApiServer::Stub& stub, std::string member) {
    for (;;) {
      std::optional<std::shared_ptr<call>> next;
      {
        std::lock_guard lk(mu_);
        next = slots_.Finished(member);
      }
      if (!next) return;
      std::shared_ptr<call> c = std::move(*next);
      if (!c->caller.ended || !c->caller.ended()) {
        start(stub, std::move(c));
        return;
      }
      metrics::Add(metrics::Counter::RpcNotSent);
      member = c->caller.member;
      auto done = std::move(c->done);
      done(::grpc::Status(::grpc::StatusCode::CANCELLED, "the session ended before its call was sent"), std::move(c));
    }
  }

  std::mutex mu_;
  CallSlots<std::shared_ptr<call>> slots_;
};

// A string field that is not UTF-8 makes protobuf write an error line of
// its own to standard error, one a call, and the central API's decoder
// refuses the message (proto3 strings are UTF-8) with Internal. Such a call
// fails here with that code: no line, no slot taken, no round trip.
bool sendable(const ServerInput& in) {
  if (!util::encoding::validUTF8(in.target()) || !util::encoding::validUTF8(in.method())) return false;
  return std::all_of(in.params().begin(), in.params().end(),
                     [](const std::string& p) { return util::encoding::validUTF8(p); });
}

// gRPC's own TLS over the PEM texts read at start; without a CA its
// default roots, which are the system's.
std::shared_ptr<::grpc::ChannelCredentials> credentials(const app::config::external::TLS* tls) {
  if (tls == nullptr) return ::grpc::InsecureChannelCredentials();
  ::grpc::SslCredentialsOptions options;
  options.pem_root_certs = tls->CA;
  options.pem_cert_chain = tls->Cert;
  options.pem_private_key = tls->Key;
  return ::grpc::SslCredentials(options);
}

}  // namespace

struct Client::channel {
  channel(std::shared_ptr<::grpc::Channel> ch, std::chrono::nanoseconds timeout, std::int64_t calls, bool traces)
      : grpc(std::move(ch)), stub(QuenfallApiServer::NewStub(grpc)), callTimeout(timeout), traceContext(traces),
        calls(static_cast<std::size_t>(calls)) {}
  std::shared_ptr<::grpc::Channel> grpc;
  std::unique_ptr<QuenfallApiServer::Stub> stub;
  std::chrono::nanoseconds callTimeout;
  bool traceContext;
  mutable callQueue calls;  // at most this many in flight at once
  mutable Availability availability;
};

namespace {

// The unary call, completed on the calling task's executor.
asio::awaitable<::grpc::Status> invoke(std::shared_ptr<const Client::channel> cl, std::shared_ptr<call> c) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(::grpc::Status)>(
      [cl = std::move(cl), c](auto handler) {
        using Handler = decltype(handler);
        struct pending {
          Handler handler;
          asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
        };
        auto ex = asio::get_associated_executor(handler);
        auto p = std::make_shared<pending>(pending{std::move(handler), asio::make_work_guard(ex)});
        // The channel stays alive while a call of it runs. The caller's loop
        // is held until the post has returned, on gRPC's thread: held only
        // until the handler ran, the loop could run out of work and be
        // destroyed while this thread was still waking it.
        c->done = [cl, p](::grpc::Status status, std::shared_ptr<call> self) mutable {
          const auto held = std::move(p->work);
          asio::post(held.get_executor(), [p = std::move(p), cl = std::move(cl), self = std::move(self),
                                           status = std::move(status)]() mutable {
            std::move(p->handler)(std::move(status));
          });
        };
        cl->calls.Submit(*cl->stub, c);
      },
      asio::use_awaitable);
}

}  // namespace

Client::Client() = default;
Client::~Client() = default;

std::shared_ptr<const Client::channel> Client::current() const { return std::atomic_load(&channel_); }

std::string StatusCodeName(int code) {
  static const char* const names[] = {"OK",       "Canceled",         "Unknown",          "InvalidArgument",
                                      "DeadlineExceeded", "NotFound", "AlreadyExists",    "PermissionDenied",
                                      "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
                                      "Unimplemented", "Internal",    "Unavailable",      "DataLoss",
                                      "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(names))) return names[code];
  return "Code(" + std::to_string(code) + ")";
}

ChannelState Client::State() const {
  std::shared_ptr<const channel> cl = current();
  if (!cl) return ChannelState::NotConfigured;
  switch (cl->grpc->GetState(true)) {
    case GRPC_CHANNEL_IDLE: return ChannelState::Idle;
    case GRPC_CHANNEL_CONNECTING: return ChannelState::Connecting;
    case GRPC_CHANNEL_READY:
      cl->availability.Available();
      return ChannelState::Ready;
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      cl->availability.Unavailable("channel TRANSIENT_FAILURE", false, std::chrono::steady_clock::now());
      return ChannelState::TransientFailure;
    case GRPC_CHANNEL_SHUTDOWN: return ChannelState::Shutdown;
  }
  return ChannelState::Shutdown;
}

bool Client::TracesCalls() const {
  std::shared_ptr<const channel> cl = current();
  return cl && cl->traceContext;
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

Error Client::Open(const app::config::external::GRPC* config) {
  if (config == nullptr) {
    std::atomic_store(&channel_, std::shared_ptr<const channel>());
    return {};
  }
  ::grpc::ChannelArguments args;
  if (config->TLS && !config->TLS->ServerName.empty()) args.SetSslTargetNameOverride(config->TLS->ServerName);
  // Connects in the background and reconnects by itself.
  auto ch = ::grpc::CreateCustomChannel(config->Address, credentials(config->TLS.get()), args);
  if (!ch) return Errorf("GRPC: cannot dial {}", config->Address);
  std::shared_ptr<const channel> c = std::make_shared<const channel>(
      std::move(ch), std::max(std::chrono::nanoseconds(0), config->CallTimeout),
      std::max<std::int64_t>(1, config->MaxConcurrentCalls), config->TraceContext);
  std::atomic_store(&channel_, std::move(c));
  logging::Logger().Infof("GRPC: connected to {}", config->Address);
  return {};
}

std::string MetadataValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '%') {
      out += ch;
    } else {
      out += '%';
      util::encoding::AppendHexByte(out, c, true);
    }
  }
  return out;
}

asio::awaitable<Result<std::string>> Client::Exec(Caller caller, Metadata metadata, std::string method,
                                                  std::vector<std::string> params) const {
  std::shared_ptr<const channel> cl = current();
  if (!cl) {
    metrics::Add(metrics::Counter::RpcNotSent);
    co_return ErrNotInitialized;
  }
  const auto dot = method.find('.');
  if (dot == std::string::npos) {
    metrics::Add(metrics::Counter::RpcNotSent);
    co_return Errorf("method must have the form target.method: {}", util::encoding::Quote(method));
  }
  const std::string rest = method.substr(dot + 1);

  auto c = std::make_shared<call>();
  c->caller = std::move(caller);
  c->request.set_target(method.substr(0, dot));
  c->request.set_method(rest.substr(0, rest.find('.')));
  for (auto& p : params) c->request.add_params(std::move(p));
  if (!sendable(c->request)) {
    metrics::Add(metrics::Counter::RpcNotSent);
    co_return ErrNotUTF8;
  }
  for (auto& [key, value] : metadata) c->ctx.AddMetadata(util::encoding::LowerASCII(key), MetadataValue(value));
  if (cl->callTimeout.count() > 0) {
    c->ctx.set_deadline(std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(cl->callTimeout));
  }

  c->queued = std::chrono::steady_clock::now();
  const ::grpc::Status status = co_await invoke(cl, c);
  if (c->sent == std::chrono::steady_clock::time_point{}) co_return ErrSessionEnded;  // never sent
  metrics::Observe(metrics::Histogram::RpcLatency, std::chrono::steady_clock::now() - c->sent);
  if (!status.ok()) {
    metrics::RpcStatus(status.error_code());
    Error err = Errorf("rpc error: code = {} desc = {}", StatusCodeName(status.error_code()), status.error_message());
    if (status.error_code() == ::grpc::StatusCode::UNAVAILABLE) {
      cl->availability.Unavailable(err.Message(), true, std::chrono::steady_clock::now());
    }
    co_return err;
  }
  cl->availability.Available();
  metrics::Add(metrics::Counter::RpcOk);
  co_return std::move(*c->response.mutable_result());
}

}  // namespace qf::gateway::external::grpc
