/*
 * Keeps the open sessions in two maps under one mutex: entries by session id, and members that
 * point back at their entries and count the places reserved for upgrades still under way. Reserve
 * takes a place before a session exists, OnConnect moves it out of the context, and Store turns it
 * into an entry. publishSession later fills in the write side, and OnDisconnect removes the entry.
 * The lookups copy their results under the lock, so callers work on snapshots.
 */
#include "servlet/session-registry.hpp"

#include <utility>

#include "gateway/const.hpp"
#include "lib/metrics/metrics.hpp"
#include "servlet/webapp-servlet.hpp"

namespace qf::app::servlet {

sessionRegistry::Reservation::Reservation(sessionRegistry* registry, std::string targetID)
    : registry_(registry), targetID_(std::move(targetID)) {}

// The source is left without a registry, so one place is given back once, however often the
// reservation is moved.
sessionRegistry::Reservation::Reservation(Reservation&& o) noexcept
    : registry_(std::exchange(o.registry_, nullptr)), targetID_(std::move(o.targetID_)) {}

sessionRegistry::Reservation& sessionRegistry::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    // The place held so far must go back first; overwriting registry_ would leave it counted for
    // good.
    release();
    registry_ = std::exchange(o.registry_, nullptr);
    targetID_ = std::move(o.targetID_);
  }
  return *this;
}

sessionRegistry::Reservation::~Reservation() { release(); }

void sessionRegistry::Reservation::release() {
  // Clearing registry_ before the call makes a second release do nothing. releasePlace takes mu_,
  // so a reservation that still holds a place must not be dropped under that lock.
  if (sessionRegistry* r = std::exchange(registry_, nullptr)) r->releasePlace(targetID_);
}

void sessionRegistry::releasePlace(const std::string& targetID) {
  std::lock_guard lk(mu_);
  const auto it = members_.find(targetID);
  if (it == members_.end()) return;
  --it->second.reserved;
  dropIfUnused(it);
}

void sessionRegistry::dropIfUnused(memberMap::iterator it) {
  if (it->second.entries.empty() && it->second.reserved == 0) members_.erase(it);
}

void sessionRegistry::join(entry& e, bool reserved) {
  const std::string& targetID = e.c.targetID;
  auto it = members_.find(targetID);
  if (it == members_.end()) it = members_.emplace(targetID, member{}).first;
  member& m = it->second;
  // The place changes from reserved to registered under one lock, so the sum Reserve checks stays
  // the same: 2 entries and 1 reserved become 3 and 0.
  if (reserved) --m.reserved;
  e.owner = &m;
  e.slot = m.entries.size();
  m.entries.push_back(&e);
  // The test is on the entries, not on whether the node is new: Reserve may have created it
  // earlier, or a reservation kept it after the last session left.
  if (m.entries.size() == 1 && OnFirstSession) OnFirstSession(targetID);
}

// The last entry takes the leaver's place: a member with many sessions
// loses one without a walk.
void sessionRegistry::leave(entry& e) {
  member& m = *e.owner;
  // With entries [A, B, C] and A leaving, C goes to slot 0 and the list becomes [C, B]. When the
  // leaver is itself last, the two writes change nothing and the pop removes it.
  entry* moved = m.entries.back();
  m.entries[e.slot] = moved;
  moved->slot = e.slot;
  m.entries.pop_back();
  if (!m.entries.empty()) return;
  if (OnLastSession) OnLastSession(e.c.targetID);
  dropIfUnused(members_.find(e.c.targetID));
}

// A reservation is given back after the lock is let go, when the parameter
// ends, unless its place became this entry's.
void sessionRegistry::Store(const std::string& sessionID, connection c, Reservation held) {
  // Compared before `c` is moved from below.
  const bool reserved = held && held.targetID_ == c.targetID;
  std::lock_guard lk(mu_);
  auto [it, inserted] = entries_.try_emplace(sessionID);
  entry& e = it->second;
  // Same id and same member: the entry keeps its slot and no hook runs. A reservation passed along
  // is not used up, so it returns its place.
  if (!inserted && e.c.targetID == c.targetID) {
    e.c = std::move(c);
    return;
  }
  // This must come before the new connection is assigned, because leave reads the old member id
  // from the entry.
  if (!inserted) leave(e);
  e.c = std::move(c);
  join(e, reserved);
  if (reserved) held.registry_ = nullptr;
}

void sessionRegistry::Publish(const std::string& sessionID, std::shared_ptr<server::socket::Session> session) {
  std::lock_guard lk(mu_);
  const auto it = entries_.find(sessionID);
  if (it != entries_.end()) it->second.c.session = std::move(session);
}

void sessionRegistry::Delete(const std::string& sessionID) {
  std::lock_guard lk(mu_);
  const auto it = entries_.find(sessionID);
  if (it == entries_.end()) return;
  // The member holds a raw pointer to the entry, so it is unlinked before the erase frees it.
  leave(it->second);
  entries_.erase(it);
}

sessionRegistry::Reservation sessionRegistry::Reserve(std::string_view targetID, std::size_t limit) {
  // A zero limit yields no place, just as a full member does, so a caller that means "no limit"
  // must not ask.
  if (limit == 0) return {};
  std::lock_guard lk(mu_);
  auto it = members_.find(targetID);
  if (it == members_.end()) it = members_.emplace(std::string(targetID), member{}).first;
  member& m = it->second;
  // A member node just created has 0 + 0 places, below any limit left here, so a refusal never
  // leaves an unused node behind.
  if (m.entries.size() + m.reserved >= limit) return {};
  ++m.reserved;
  return Reservation(this, std::string(targetID));
}

std::vector<connection> sessionRegistry::Member(std::string_view targetID) const {
  std::vector<connection> out;
  std::lock_guard lk(mu_);
  const auto it = members_.find(targetID);
  if (it == members_.end()) return out;
  out.reserve(it->second.entries.size());
  for (const entry* e : it->second.entries) out.push_back(e->c);
  return out;
}

std::vector<std::shared_ptr<server::socket::Session>> sessionRegistry::SessionsOf(
    std::string_view targetID) const {
  std::vector<std::shared_ptr<server::socket::Session>> out;
  std::lock_guard lk(mu_);
  const auto it = members_.find(targetID);
  if (it == members_.end()) return out;
  out.reserve(it->second.entries.size());
  // Unpublished sessions stay in the result as null, which lets dispatch count them apart from a
  // member with no sessions.
  for (const entry* e : it->second.entries) out.push_back(e->c.session);
  return out;
}

std::size_t sessionRegistry::SessionCount(std::string_view targetID) const {
  std::lock_guard lk(mu_);
  const auto it = members_.find(targetID);
  return it == members_.end() ? 0 : it->second.entries.size();
}

std::optional<std::shared_ptr<server::socket::Session>> sessionRegistry::SessionOf(
    const std::string& sessionID) const {
  std::lock_guard lk(mu_);
  const auto it = entries_.find(sessionID);
  if (it == entries_.end()) return std::nullopt;
  return it->second.c.session;
}

std::size_t sessionRegistry::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

namespace {

// The place the handshake reserved, which the context then holds no more.
sessionRegistry::Reservation takeReservation(server::ServletCtx& servletCtx) {
  const auto held =
      util::context::AttributeAs<std::shared_ptr<sessionRegistry::Reservation>>(servletCtx, kSessionReservation);
  if (!held || !*held) return {};
  servletCtx.RemoveAttribute(kSessionReservation);
  // Moving out through the shared pointer empties the reservation itself, so whoever else shares
  // it no longer holds the place.
  return std::move(**held);
}

}  // namespace

void WebappServlets::OnConnect(server::ServletCtxPtr servletCtx, std::shared_ptr<server::socket::Conn>) {
  const auto sessionID = util::context::AttributeAs<std::string>(*servletCtx, gateway::kSessionID);
  const auto targetID = util::context::AttributeAs<std::string>(*servletCtx, gateway::kSessionTargetID);
  if (!sessionID || !targetID) return;
  // Taken while servletCtx is still valid; the next statement moves the context into the
  // connection.
  sessionRegistry::Reservation held = takeReservation(*servletCtx);
  connections.Store(*sessionID, connection{*targetID, std::move(servletCtx)}, std::move(held));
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
  if (const auto sessionID = util::context::AttributeAs<std::string>(servletCtx, gateway::kSessionID)) {
    connections.Publish(*sessionID, session);
  }
  RPCServlets::publishSession(servletCtx, session);
}

std::vector<connection> WebappServlets::getMemberConnections(std::string_view memberID) const {
  return connections.Member(memberID);
}

}  // namespace qf::app::servlet
