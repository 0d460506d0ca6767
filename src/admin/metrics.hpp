#pragma once
// The scrape: every thread's counters summed and the state of the
// backends, as Prometheus text.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/external/grpc/grpc.hpp"
#include "gateway/subscribe/source.hpp"

namespace prometheus {
struct MetricFamily;
}

namespace qf::app::push {
class PushSubscriber;
}

namespace qf::app::admin {

// What the admin listener asks the rest of the process; any thread.
struct Probes {
  // The member listener accepts connections.
  std::function<bool()> membersListening;
  // The push subscriber's source; none outside its start and stop.
  std::function<std::optional<gateway::subscribe::Status>()> subscriber;
  std::function<gateway::external::grpc::ChannelState()> centralAPI;
};

// The probes of this process: `membersListening` as given, the push
// subscriber and the central API client of the server's backends.
Probes ProcessProbes(std::function<bool()> membersListening,
                     std::shared_ptr<const gateway::external::grpc::Client> centralAPI,
                     std::shared_ptr<const push::PushSubscriber> subscriber);

// Every metric family, the counters and gauges of every thread summed now.
// `ready`: what /readyz would answer.
std::vector<prometheus::MetricFamily> Collect(const Probes& probes, bool ready);

// The families in the Prometheus text exposition format (version 0.0.4).
std::string Scrape(const Probes& probes, bool ready);

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace qf::app::admin
