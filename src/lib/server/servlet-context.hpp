#pragma once
// The per-connection attribute context. Its parent chain does not reach the
// server context: server-wide attributes are read through ServerCtx().
#include <any>
#include <memory>

#include "lib/server/server-context.hpp"
#include "lib/util/context/context.hpp"

namespace qf::server {

class ServletCtx : public util::context::Context {
 public:
  // The context of the server that accepted the connection.
  virtual ServerCtxPtr ServerCtx() const = 0;
};

using ServletCtxPtr = std::shared_ptr<ServletCtx>;

class servletCtx final : public ServletCtx {
 public:
  explicit servletCtx(ServerCtxPtr serverCtx) : serverCtx_(std::move(serverCtx)) {}

  bool ContainsAttribute(const util::context::Key& key) const override { return context_.ContainsAttribute(key); }
  std::any GetAttribute(const util::context::Key& key) const override { return context_.GetAttribute(key); }
  util::context::ContextPtr Parent() const override { return context_.Parent(); }
  void RemoveAttribute(const util::context::Key& key) override { context_.RemoveAttribute(key); }
  ServerCtxPtr ServerCtx() const override { return serverCtx_; }
  void SetAttribute(const util::context::Key& key, std::any value) override {
    context_.SetAttribute(key, std::move(value));
  }

 private:
  // Kept in place: one allocation per connection for the whole context.
  util::context::defaultContext context_;
  ServerCtxPtr serverCtx_;
};

// A new servlet context for one connection accepted by the server whose
// context is `server`; its own context starts empty, without parent.
ServletCtxPtr NewServletCtx(ServerCtxPtr server);

}  // namespace qf::server
