#pragma once
// The ping ticks of the connections of one loop. Connections that share a
// ping period tick in the order they were last served, so one timer per
// period serves them all and an idle connection holds no timer of its own.
#include <functional>
#include <memory>
#include <vector>

#include "lib/asio/asio.hpp"
#include "lib/net/net-conn.hpp"

namespace qf::server::socket {

struct pingTrack;

class PingClock : public asio::execution_context::service {
 public:
  struct links;

  // A connection's place on the clock, kept inside the connection.
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { Leave(); }

    // Ticks every `period` from now on, calling `tick` on the loop of `ex`
    // (whose clock this is); a period that is not positive never ticks.
    void Join(const asio::any_io_executor& ex, net::Clock::duration period, void (*tick)(void*), void* owner);
    void Leave();

   private:
    friend class PingClock;
    friend struct PingClock::links;
    struct pingTrack* track_ = nullptr;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    net::Clock::time_point due_{};
    void (*tick_)(void*) = nullptr;
    void* owner_ = nullptr;
  };

  using key_type = PingClock;
  static asio::execution_context::id id;

  explicit PingClock(asio::execution_context& ctx);
  ~PingClock() override;

 private:
  void shutdown() override {}
  pingTrack* trackFor(const asio::any_io_executor& ex, net::Clock::duration period);

  std::vector<std::unique_ptr<pingTrack>> tracks_;
};

}  // namespace qf::server::socket
