#pragma once
// The server-wide attribute context, made once per server start and handed
// to every lifecycle hook.
#include <any>
#include <memory>

#include "lib/util/context/context.hpp"

namespace qf::server {

class ServerCtx : public util::context::Context {};

using ServerCtxPtr = std::shared_ptr<ServerCtx>;

// The ServerCtx of this package: every operation goes to its own context.
class serverCtx final : public ServerCtx {
 public:
  explicit serverCtx(util::context::ContextPtr context) : context(std::move(context)) {}

  bool ContainsAttribute(const util::context::Key& key) const override { return context->ContainsAttribute(key); }
  std::any GetAttribute(const util::context::Key& key) const override { return context->GetAttribute(key); }
  util::context::ContextPtr Parent() const override { return context->Parent(); }
  void RemoveAttribute(const util::context::Key& key) override { context->RemoveAttribute(key); }
  void SetAttribute(const util::context::Key& key, std::any value) override {
    context->SetAttribute(key, std::move(value));
  }

 private:
  util::context::ContextPtr context;
};

// A new server context around a new context without parent.
ServerCtxPtr NewServerCtx();

}  // namespace qf::server
