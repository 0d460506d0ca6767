/*
 * Keeps a mutex-guarded map of open connections by session id and ties it to the servlet's
 * connection events. Connecting stores an entry whose session is still null, publishing fills that
 * in later, and disconnecting erases it. Lookups by session id or by target copy what they find
 * under the lock, so callers work on snapshots that later changes to the map don't touch.
 */
#include "servlet/session-registry.hpp"

#include "gateway/const.hpp"
#include "lib/metrics/metrics.hpp"
#include "servlet/webapp-servlet.hpp"

namespace qf::app::servlet {

void sessionRegistry::Store(const std::string& sessionID, connection c) {
  std::lock_guard lk(mu_);
  entries_.insert_or_assign(sessionID, std::move(c));
}

void sessionRegistry::Publish(const std::string& sessionID, std::shared_ptr<server::socket::Session> session) {
  std::lock_guard lk(mu_);
  const auto it = entries_.find(sessionID);
  // An id without an entry is skipped, not inserted: a publish that comes after the disconnect
  // would otherwise bring back an entry with no target that nothing removes.
  if (it != entries_.end()) it->second.session = std::move(session);
}

void sessionRegistry::Delete(const std::string& sessionID) {
  std::lock_guard lk(mu_);
  entries_.erase(sessionID);
}

std::optional<connection> sessionRegistry::Load(const std::string& sessionID) const {
  std::lock_guard lk(mu_);
  const auto it = entries_.find(sessionID);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<connection> sessionRegistry::Member(std::string_view targetID) const {
  std::vector<connection> out;
  std::lock_guard lk(mu_);
  for (const auto& [_, c] : entries_) {
    // The map is keyed by session id, so finding a target walks every entry under the lock; the
    // cost grows with all open sessions, not with the target's own.
    if (c.targetID == targetID) out.push_back(c);
  }
  return out;
}

std::optional<std::shared_ptr<server::socket::Session>> sessionRegistry::SessionOf(
    const std::string& sessionID) const {
  std::lock_guard lk(mu_);
  const auto it = entries_.find(sessionID);
  if (it == entries_.end()) return std::nullopt;
  return it->second.session;
}

std::vector<std::shared_ptr<server::socket::Session>> sessionRegistry::SessionsOf(
    std::string_view targetID) const {
  std::vector<std::shared_ptr<server::socket::Session>> out;
  std::lock_guard lk(mu_);
  for (const auto& [_, c] : entries_) {
    if (c.targetID == targetID) out.push_back(c.session);
  }
  return out;
}

std::size_t sessionRegistry::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void WebappServlets::OnConnect(server::ServletCtxPtr servletCtx, std::shared_ptr<server::socket::Conn>) {
  const auto sessionID = util::context::AttributeAs<std::string>(*servletCtx, gateway::kSessionID);
  const auto targetID = util::context::AttributeAs<std::string>(*servletCtx, gateway::kSessionTargetID);
  if (!sessionID || !targetID) return;
  // The context is moved only after both attributes are read from it. The entry's session stays
  // null until publishSession runs.
  connections.Store(*sessionID, connection{*targetID, std::move(servletCtx)});
  metrics::Move(metrics::Gauge::SessionsOpen, 1);
}

void WebappServlets::OnDisconnect(server::ServletCtxPtr servletCtx) {
  const auto sessionID = util::context::AttributeAs<std::string>(*servletCtx, gateway::kSessionID);
  if (!sessionID) return;
  connections.Delete(*sessionID);
  metrics::Move(metrics::Gauge::SessionsOpen, -1);
}

// The registry first: whoever sees the attribute finds the entry published.
void WebappServlets::publishSession(server::ServletCtx& servletCtx,
                                    const std::shared_ptr<server::socket::Session>& session) {
  // Without a session id there is no entry to fill, and only the base class's publication takes
  // place.
  if (const auto sessionID = util::context::AttributeAs<std::string>(servletCtx, gateway::kSessionID)) {
    connections.Publish(*sessionID, session);
  }
  RPCServlets::publishSession(servletCtx, session);
}

std::vector<connection> WebappServlets::getMemberConnections(std::string_view memberID) const {
  return connections.Member(memberID);
}

}  // namespace qf::app::servlet
