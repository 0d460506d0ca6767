#pragma once
// The member servlet's open sessions by session id, for push delivery.
#include <cstddef>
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

// The open sessions by session id, shared by every loop and the push
// dispatcher. The lock is only ever held for a map operation.
class sessionRegistry {
 public:
  // Replaces an entry with the same id.
  void Store(const std::string& sessionID, connection c);
  // Gives an entry its session; nothing when the id has none.
  void Publish(const std::string& sessionID, std::shared_ptr<server::socket::Session> session);
  void Delete(const std::string& sessionID);
  std::optional<connection> Load(const std::string& sessionID) const;
  // The sessions of one member (exact byte comparison), in walk order.
  std::vector<connection> Member(std::string_view targetID) const;
  std::size_t Size() const;
  // What delivery needs of the same: the session alone (null while its loop
  // has not published it); none when the id has no entry.
  std::optional<std::shared_ptr<server::socket::Session>> SessionOf(const std::string& sessionID) const;
  // One per entry of the member, null ones included.
  std::vector<std::shared_ptr<server::socket::Session>> SessionsOf(std::string_view targetID) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, connection> entries_;
};

}  // namespace qf::app::servlet
