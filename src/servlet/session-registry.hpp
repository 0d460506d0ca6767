#pragma once
// The member servlet's open sessions by session id, and by member, for push
// delivery and for what is kept per member.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/server/servlet-context.hpp"

namespace qf::server::socket {
class Session;
}

namespace qf::app::servlet {

// One open session.
struct connection {
  std::string targetID;                    // the member id ("SessionTargetID")
  server::ServletCtxPtr servletCtx;  // the session's attributes
  // Its write side, once its message loop has published it; null before.
  std::shared_ptr<server::socket::Session> session = nullptr;
};

// The open sessions by session id and by member, shared by every loop and
// the push dispatcher. One lock keeps the two in step; it is only ever held
// for a map operation (and the member hooks, below).
class sessionRegistry {
 public:
  // A place among a member's sessions, held from the upgrade's handshake
  // until the session registers (Store takes it) or the upgrade fails (the
  // reservation is dropped, which gives the place back). It lets a limit on
  // a member's sessions hold when two of its upgrades are under way at once.
  // The registry outlives its reservations.
  class Reservation {
   public:
    Reservation() : registry_(nullptr) {}
    Reservation(Reservation&& o) noexcept;
    Reservation& operator=(Reservation&& o) noexcept;
    ~Reservation();
    // Whether a place is held.
    explicit operator bool() const { return registry_ != nullptr; }

   private:
    friend class sessionRegistry;
    Reservation(sessionRegistry* registry, std::string targetID);
    void release();
    // No default member initializer: Store's default argument is made
    // inside the registry's own class, where one is not yet usable.
    sessionRegistry* registry_;
    std::string targetID_;
  };

  // Told the member id when a member's first session here registers, and
  // when its last one here ends (a reservation counts for neither). They run
  // under the registry's lock, so that they come in the order of what they
  // report: a member that leaves and comes back is told last, then first,
  // never the other way round. So they must not block, throw nor call
  // the registry: they hand the work on (post it to a loop). Set before the
  // first Store; only read afterwards.
  std::function<void(std::string_view targetID)> OnFirstSession;
  std::function<void(std::string_view targetID)> OnLastSession;

  // Replaces an entry with the same id. `held`, a reservation of the same
  // member, becomes this registration.
  void Store(const std::string& sessionID, connection c, Reservation held = {});
  // Gives an entry its session; nothing when the id has none.
  void Publish(const std::string& sessionID, std::shared_ptr<server::socket::Session> session);
  void Delete(const std::string& sessionID);
  // A place for one more session of the member when its sessions and the
  // places already held are fewer than `limit`; none otherwise.
  Reservation Reserve(std::string_view targetID, std::size_t limit);

  // The sessions of one member (exact byte comparison): its entries, and
  // what delivery needs of them, the session alone (null while its loop has
  // not published it).
  std::vector<connection> Member(std::string_view targetID) const;
  std::vector<std::shared_ptr<server::socket::Session>> SessionsOf(std::string_view targetID) const;
  // How many sessions of the member are registered here.
  std::size_t SessionCount(std::string_view targetID) const;
  // The session of an id (null while unpublished); none when the id has no
  // entry.
  std::optional<std::shared_ptr<server::socket::Session>> SessionOf(const std::string& sessionID) const;
  // Every registered session.
  std::size_t Size() const;

 private:
  struct entry;
  // A member's sessions, and the places held for more.
  struct member {
    std::vector<entry*> entries;
    std::size_t reserved = 0;
  };
  struct entry {
    connection c;
    member* owner = nullptr;
    std::size_t slot = 0;  // its place in owner->entries
  };
  // Member ids looked up by view, without a copy.
  struct idHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using memberMap = std::unordered_map<std::string, member, idHash, std::equal_to<>>;

  // Under mu_.
  // `reserved`: a place held for the member becomes this entry's.
  void join(entry& e, bool reserved);
  void leave(entry& e);
  void dropIfUnused(memberMap::iterator it);
  void releasePlace(const std::string& targetID);

  mutable std::mutex mu_;
  // Nodes keep their address: the members point at their entries.
  std::unordered_map<std::string, entry> entries_;
  memberMap members_;
};

}  // namespace qf::app::servlet
