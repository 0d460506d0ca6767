#pragma once
// The client of the central API: one channel (plaintext, or gRPC's TLS
// when external.grpc.tls is set), opened once at start-up, and Exec, which
// relays one JSON-RPC call as one unary "/QuenfallApiServer/exec" call. Calls are serialised by an asynchronous
// lock (one in flight by default), so a task waiting for its turn never
// blocks an event loop; waiting calls take their turns round robin by
// member. A call in flight runs on gRPC's own threads and completes back on
// the caller's loop.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/external/external.hpp"
#include "lib/asio/asio.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::gateway::external::grpc {

// Request metadata of one call: keys are sent in lower case, values as
// MetadataValue gives them.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// A value as gRPC accepts it in a text header: printable ASCII other than
// "%" stays as it is, every other byte (control bytes, DEL, UTF-8) and "%"
// itself become %XX with upper-case hex digits, so that a receiver gets the
// bytes back by percent-decoding and no value can make gRPC refuse a call.
std::string MetadataValue(std::string_view value);

// Whose call it is. Calls waiting for their turn are served round robin by
// member: a member with hundreds of sessions gets one member's turns.
// `ended`, when set, is asked when a waiting call's turn comes (on any
// thread): the call of a session that has ended meanwhile is not sent.
struct Caller {
  // Not an aggregate: GCC 12 gives a coroutine an aggregate argument's
  // strings as bytes copied, not moved.
  Caller() = default;
  explicit Caller(std::string member, std::function<bool()> ended = {})
      : member(std::move(member)), ended(std::move(ended)) {}
  std::string member;
  std::function<bool()> ended;
};

// Exec before Open, or after it without a configuration.
extern const Error ErrNotInitialized;
// A call that waited for its turn while its session ended: not sent.
extern const Error ErrSessionEnded;
// A target, method or parameter that is not UTF-8: not sent, and failed
// with the status code the central API's decoder would refuse it with.
extern const Error ErrNotUTF8;

// The connectivity of the central API channel.
enum class ChannelState { NotConfigured, Idle, Connecting, Ready, TransientFailure, Shutdown };

// Made before the servlets that call it and opened when the server
// initialises, before any connection exists. Exec and State may be called
// from every loop at once; a call keeps the channel it started on.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dials the central API in the background; a central API that is down
  // now is not an error. No configuration: every Exec fails with
  // ErrNotInitialized. A channel that cannot be made is the error
  // ("GRPC: cannot dial ADDRESS").
  Error Open(const app::config::external::GRPC* config);

  // Calls "target.method" (a name split at its full stops: the first two
  // pieces) with `params` and `metadata`; the result text, possibly empty,
  // or the call's error ("rpc error: code = Unavailable desc = ..."). The
  // call timeout counts from here, the wait for a turn included.
  asio::awaitable<Result<std::string>> Exec(Caller caller, Metadata metadata, std::string method,
                                            std::vector<std::string> params) const;

  // Asks an idle channel to connect, so that a central API that cannot be
  // reached shows as TransientFailure instead of staying Idle until the
  // first call. Any thread.
  ChannelState State() const;

  // Whether calls carry a trace (external.grpc.traceContext); false before
  // Open and without a configuration.
  bool TracesCalls() const;

  // What Open opened: the channel, its stub and its call queue.
  struct channel;

 private:
  // Written by Open, read by every call.
  std::shared_ptr<const channel> channel_;
  std::shared_ptr<const channel> current() const;
};

// The gRPC status code's name as errors show it ("DeadlineExceeded").
std::string StatusCodeName(int code);

// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN", "NOT_CONFIGURED".
std::string_view ChannelStateName(ChannelState s);

}  // namespace qf::gateway::external::grpc
