#pragma once
// The codec interfaces of the RPC servlet: one ServerCodec per connection
// loop, one ServerRequestCodec per received message.
#include <array>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/fwd.hpp>

#include "lib/rpc/protocol/error.hpp"
#include "lib/util/reflect/type.hpp"

namespace qf::rpc::protocol {

class ServerRequestCodec {
 public:
  virtual ~ServerRequestCodec() = default;

  // Whether the request expects a response (it has an id).
  virtual bool HasResponse() const = 0;
  // The requested method; empty when the request named none.
  virtual std::string Method() const = 0;
  // The response to `result` (null: none) or to `err`.
  virtual Result<std::string> NewResponse(const boost::json::value& result, const qf::Error& err) = 0;
  // The response to a result given as JSON text, or to `err`.
  virtual Result<std::string> NewResponseWithString(std::string_view result, const qf::Error& err) = 0;
  // The parameters, which must be strings. A failure is kept: every later
  // call returns the same error.
  virtual Result<std::vector<std::string>> Params() = 0;
  // Binds the parameters to typed targets, each a pointer to a variable
  // (checked when bound: a target that is no pointer, an empty pointer or
  // a pointer to a pointer is refused). A failure is kept like Params'.
  virtual qf::Error ReadParams(std::span<const util::reflect::Value> targets) = 0;

  // ReadParams(&id, &flag, &record): the same with the targets' types
  // checked when compiling.
  template <class... T>
  qf::Error ReadParams(T*... targets) {
    static_assert(((!std::is_pointer_v<T> && !std::is_const_v<T>) && ...),
                  "a target is a pointer to a variable that can be written, never a pointer to a pointer");
    static_assert((util::reflect::Reflectable<T> && ...), "a target's type has no type descriptor");
    const std::array<util::reflect::Value, sizeof...(T)> values{util::reflect::Value(targets)...};
    return ReadParams(std::span<const util::reflect::Value>(values));
  }
};

class ServerCodec {
 public:
  virtual ~ServerCodec() = default;

  // The bytes of a notification with typed parameters, each sent as its
  // text (records, lists, maps and arrays as their JSON text).
  virtual Result<std::string> NewNotification(std::string_view method,
                                              std::span<const util::reflect::Value> params) = 0;
  // NewNotification("method", {5, "ok", record}).
  Result<std::string> NewNotification(std::string_view method, std::initializer_list<util::reflect::Value> params) {
    return NewNotification(method, std::span<const util::reflect::Value>(params.begin(), params.size()));
  }
  // Decodes one received message. A bad message is not a failure here: it
  // is reported by Params and ReadParams.
  virtual Result<std::unique_ptr<ServerRequestCodec>> NewRequest(std::string_view message) = 0;
  // Builds a request from its parts and decodes it as if received; a null
  // id is a request without a response.
  virtual Result<std::unique_ptr<ServerRequestCodec>> NewRequestWithString(std::string_view method,
                                                                           std::span<const std::string> params,
                                                                           const boost::json::value& id) = 0;
};

}  // namespace qf::rpc::protocol
