/*
 * Builds the text answered at GET /metrics anew on every scrape. Scrape passes the probes and the
 * readiness verdict to Collect, which runs a short-lived collector and serializes the metric
 * families it returns. The collector sums the counters of the server and of the gateway once each,
 * asks the probes for the present state of the Redis subscriber and the central API channel, and
 * adds build and process figures. Small helpers turn these numbers into families, and nothing is
 * kept between scrapes. ProcessProbes makes the probes that this code and the readiness check both
 * read.
 */
#include "admin/metrics.hpp"

#include <limits>
#include <utility>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "admin/process-figures.hpp"
#include "gateway/metrics/metrics.hpp"
#include "lib/metrics/metrics.hpp"
#include "push/push-subscriber.hpp"
#include "version/version.hpp"

namespace qf::app::admin {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using qf::metrics::Counter;
using qf::metrics::Gauge;
using GatewayCounter = gateway::metrics::Counter;
using GatewayGauge = gateway::metrics::Gauge;
using gateway::metrics::Histogram;
using ChannelState = gateway::external::grpc::ChannelState;

// Put before a family's name by family() alone, so "ready" is exported as quenfall_gateway_ready.
// The process figures go through named() and stay without it.
constexpr const char* kPrefix = "quenfall_gateway_";

// Takes the full name as it will be exported and leaves the family without samples; callers add at
// least one, or fill the metric list in a loop that may add none.
MetricFamily named(std::string fullName, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(fullName);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// The usual way to start a family of the gateway's own: the prefix is added here, so callers pass
// the bare name and must not include it themselves.
MetricFamily family(std::string name, std::string help, MetricType type) {
  return named(kPrefix + std::move(name), std::move(help), type);
}

// A ClientMetric has a separate field for each metric type, and the serializer reads the one that
// fits the family's type. The value must therefore go where that type is looked up, or the scrape
// would show 0. Any type but Counter lands in the gauge field, so histograms do not come through
// here; histogram() fills its own metric.
ClientMetric sample(double value, MetricType type, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return m;
}

// The sample's type is taken from the family itself, so the two cannot disagree. The family is
// passed by value and handed back, which lets callers chain the helpers on temporaries.
MetricFamily withValue(MetricFamily f, double value) {
  f.metric.push_back(sample(value, f.type));
  return f;
}

// For a figure without labels: one prefixed family with exactly one sample, exported even when the
// value is 0.
MetricFamily single(std::string name, std::string help, MetricType type, double value) {
  return withValue(family(std::move(name), std::move(help), type), value);
}

// The information is in the labels and the value is a constant 1, the usual Prometheus pattern: a
// query can multiply another series by this one to attach the version to it.
MetricFamily buildInfo() {
  MetricFamily f = family("build_info", "The gateway's version and the git commit it was built from; always 1.",
                          MetricType::Gauge);
  // May be empty, in which case the label reads "unknown", so that the commit label is present
  // with a value in every build.
  const std::string_view commit = version::Commit();
  f.metric.push_back(sample(1, MetricType::Gauge,
                            {{"version", std::string(version::Version())},
                             {"commit", commit.empty() ? "unknown" : std::string(commit)}}));
  return f;
}

// The figures under the names every Prometheus client gives them, so that
// the usual dashboards and alerts work; a figure that could not be read is
// left out.
void processFamilies(const ProcessFigures& p, std::vector<MetricFamily>& out) {
  // One row per figure, so adding a figure means adding a row. The names are complete as written,
  // because the loop below uses named() and not family().
  const struct {
    const char* name;
    const char* help;
    MetricType type;
    // A reference to the optional rather than a copy: the table is read only inside this function,
    // while p is still alive.
    const std::optional<double>& value;
  } figures[] = {
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
       p.cpuSeconds},
      {"process_open_fds", "Number of open file descriptors.", MetricType::Gauge, p.openFds},
      {"process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, p.maxFds},
      {"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, p.virtualMemoryBytes},
      {"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, p.residentMemoryBytes},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
       p.startTimeSeconds},
  };
  for (const auto& fig : figures) {
    // An empty optional adds no family at all. Exporting 0 instead would look like a real reading,
    // for example a process with no open descriptors.
    if (fig.value) out.push_back(withValue(named(fig.name, fig.help, fig.type), *fig.value));
  }
}

// One family, one label, one cell per label value.
MetricFamily labelled(std::string name, std::string help, const std::string& label,
                      std::initializer_list<std::pair<const char*, double>> values) {
  MetricFamily f = family(std::move(name), std::move(help), MetricType::Counter);
  // Zero counts are exported too, so each label value has its series from the first scrape, and a
  // rate over it does not miss the first increase.
  for (const auto& [value, count] : values) f.metric.push_back(sample(count, MetricType::Counter, {{label, value}}));
  return f;
}

// Close codes that occurred, by code ("other" for codes without a cell).
MetricFamily closeCodes(std::string name, std::string help,
                        const std::array<std::uint64_t, qf::metrics::kCloseSlots>& cells) {
  MetricFamily f = family(std::move(name), std::move(help), MetricType::Counter);
  // The last cell collects the codes without a cell of their own, and every cell before it stands
  // for one code, counted up from kFirstCloseCode.
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Codes that have not occurred are left out to keep the scrape short, so a family can have no
    // samples at all, and a code's series appears with its first close.
    if (cells[i] == 0) continue;
    // The test i + 1 < cells.size() is false for the last cell only. Cell 3, when it is not the
    // last, is labelled with the number kFirstCloseCode + 3.
    const std::string code =
        i + 1 < cells.size() ? std::to_string(qf::metrics::kFirstCloseCode + static_cast<int>(i)) : "other";
    f.metric.push_back(sample(static_cast<double>(cells[i]), MetricType::Counter, {{"code", code}}));
  }
  return f;
}

// Turns separate bucket counts and a sum in nanoseconds into the cumulative buckets and seconds
// that Prometheus expects. The result is one metric without labels.
MetricFamily histogram(std::string name, std::string help, const qf::metrics::HistogramTotals& h) {
  MetricFamily f = family(std::move(name), std::move(help), MetricType::Histogram);
  ClientMetric m;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    // Each stored bucket counts only its own range, while Prometheus wants the number of
    // observations up to the bound. Stored counts 2, 0, 3 become 2, 2, 5, which is why the loop
    // must run from the lowest bucket upwards.
    cumulative += h.buckets[i];
    ClientMetric::Bucket b;
    b.cumulative_count = cumulative;
    // A bucket past the listed bounds has no upper limit and gets infinity, exported as le="+Inf".
    // The bounds must be in ascending order for the running sum to be right.
    b.upper_bound =
        i < qf::metrics::kBucketBounds.size() ? qf::metrics::kBucketBounds[i] : std::numeric_limits<double>::infinity();
    m.histogram.bucket.push_back(b);
  }
  m.histogram.sample_count = h.count;
  // Nanoseconds to seconds, the unit in the names of the families built here: a sum of 2500000000
  // is exported as 2.5.
  m.histogram.sample_sum = static_cast<double>(h.sumNanos) / 1e9;
  f.metric.push_back(std::move(m));
  return f;
}

// Joins two sources under one family: single counters for the outcomes that need no detail, and an
// array of counts by gRPC status for api_error. Only the api_error samples have a code label, so
// summing by outcome gives one figure per outcome.
MetricFamily rpcCalls(const gateway::metrics::Totals& t) {
  MetricFamily f = family("rpc_calls_total",
                          "Member requests by outcome: answered by the central API (ok), failed there (api_error, by "
                          "gRPC status code), no JSON-RPC 2.0 request (parse_error), parameters refused (invalid_params), an "
                          "answer that could not be written (internal_error), never sent (not_sent: no client, a method it cannot "
                          "route, text that is not UTF-8, or a session that ended while its call waited), or over the "
                          "session's requestRate (rate_limited: a request answered -32005, a notification dropped).",
                          MetricType::Counter);
  // These outcomes are exported even at 0. A new outcome counter has to be added here to show up,
  // and the family's help text names the outcomes as well.
  const std::pair<const char*, GatewayCounter> plain[] = {{"ok", GatewayCounter::RpcOk},
                                                   {"parse_error", GatewayCounter::RpcParseError},
                                                   {"invalid_params", GatewayCounter::RpcInvalidParams},
                                                   {"internal_error", GatewayCounter::RpcInternalError},
                                                   {"not_sent", GatewayCounter::RpcNotSent},
                                                   {"rate_limited", GatewayCounter::RpcRateLimited}};
  for (const auto& [outcome, c] : plain) {
    f.metric.push_back(sample(static_cast<double>(t[c]), MetricType::Counter, {{"outcome", outcome}}));
  }
  for (std::size_t i = 0; i < t.rpcStatus.size(); ++i) {
    // A status that no call has ended with yet gets no series, so api_error is absent altogether
    // until the first failed call.
    if (t.rpcStatus[i] == 0) continue;
    // The slot's index is the status number: slot 4 is looked up as status 4, gRPC's deadline
    // exceeded. The last slot has no number of its own and is labelled "other".
    const std::string code = i + 1 < t.rpcStatus.size() ? gateway::external::grpc::StatusCodeName(static_cast<int>(i))
                                                         : std::string("other");
    f.metric.push_back(
        sample(static_cast<double>(t.rpcStatus[i]), MetricType::Counter, {{"code", code}, {"outcome", "api_error"}}));
  }
  return f;
}

// One series per state instead of a single number, so a query or alert can name the state it
// means. A state that was left drops to 0 at the next scrape rather than going stale.
MetricFamily channelState(ChannelState now) {
  MetricFamily f = family("central_api_channel_state",
                          "The central API channel's connectivity: 1 for the state it is in, 0 for the others.",
                          MetricType::Gauge);
  // The states are listed by hand. One added to ChannelState but not here would be exported as 0
  // for every listed state, with nothing showing which one the channel is in.
  for (const ChannelState s : {ChannelState::Idle, ChannelState::Connecting, ChannelState::Ready,
                               ChannelState::TransientFailure, ChannelState::Shutdown, ChannelState::NotConfigured}) {
    f.metric.push_back(sample(s == now ? 1 : 0, MetricType::Gauge,
                              {{"state", std::string(gateway::external::grpc::ChannelStateName(s))}}));
  }
  return f;
}

// Two overloads, one for each set of totals, keep the calls below short. The values become doubles
// because Prometheus samples are doubles, which hold whole numbers exactly up to 2^53.
double count(const qf::metrics::Totals& t, Counter c) { return static_cast<double>(t[c]); }
double count(const gateway::metrics::Totals& t, GatewayCounter c) { return static_cast<double>(t[c]); }

// The families as prometheus-cpp's serializer takes them; built at scrape
// time only, from the sums of the counting threads' cells.
class gatewayCollector final : public prometheus::Collectable {
 public:
  // Keeps a reference to the probes, not a copy, so they must outlive the collector. The verdict
  // is passed in already decided, so the ready gauge shows what the caller found and is not worked
  // out again.
  gatewayCollector(const Probes& probes, bool ready) : probes_(probes), ready_(ready) {}

  std::vector<MetricFamily> Collect() const override {
    // Both sums are taken once, before any family is built, so the families that draw on the same
    // totals in one scrape agree with each other.
    const qf::metrics::Totals t = qf::metrics::Sum();
    const gateway::metrics::Totals g = gateway::metrics::Sum();
    std::vector<MetricFamily> out;
    out.push_back(single("ready", "1 while /readyz answers 200.", MetricType::Gauge, ready_ ? 1 : 0));
    // Gauges are cast directly, since the count() overloads take counters only.
    out.push_back(single("connections_open", "WebSocket connections being served.", MetricType::Gauge,
                         static_cast<double>(t[Gauge::ConnectionsOpen])));
    out.push_back(single("sessions_open", "Member sessions registered for push delivery.", MetricType::Gauge,
                         static_cast<double>(t[Gauge::SessionsOpen])));
    out.push_back(labelled("upgrade_requests_total",
                           "Upgrade requests on the member listener by answer: 101 switched, 406 refused by the "
                           "token check, 429 the member holds maxSessionsPerMember sessions, 500 no servlet or a "
                           "failed upgrade, 503 the connection limit, other a malformed upgrade request.",
                           "answer",
                           {{"101", count(t, Counter::UpgradeSwitched)},
                            {"406", count(t, Counter::UpgradeNotAcceptable)},
                            {"429", count(t, Counter::UpgradeTooManyRequests)},
                            {"500", count(t, Counter::UpgradeInternal)},
                            {"503", count(t, Counter::UpgradeUnavailable)},
                            {"other", count(t, Counter::UpgradeOther)}}));
    out.push_back(labelled("token_refusals_total",
                           "Member tokens refused at the upgrade, by reason: a signature that no key verifies, "
                           "expired, not valid yet (nbf or iat ahead), a kid no key has, claims the rules refuse "
                           "(no usable sub, iss, aud, exp required, a repeated member, a time claim that is no "
                           "number), or no readable token at all (malformed, another algorithm).",
                           "reason",
                           {{"signature", count(g, GatewayCounter::TokenRefusedSignature)},
                            {"expired", count(g, GatewayCounter::TokenRefusedExpired)},
                            {"not_yet_valid", count(g, GatewayCounter::TokenRefusedNotYetValid)},
                            {"unknown_kid", count(g, GatewayCounter::TokenRefusedUnknownKid)},
                            {"claims", count(g, GatewayCounter::TokenRefusedClaims)},
                            {"malformed", count(g, GatewayCounter::TokenRefusedMalformed)}}));
    out.push_back(single("token_expiry_closes_total", "Member sessions closed because their token expired.",
                         MetricType::Counter, count(g, GatewayCounter::TokenExpiryCloses)));
    out.push_back(single("messages_received_total", "Data messages received from members.", MetricType::Counter,
                         count(t, Counter::MessagesIn)));
    out.push_back(single("messages_sent_total", "Data messages sent to members.", MetricType::Counter,
                         count(t, Counter::MessagesOut)));
    out.push_back(single("received_bytes_total", "Payload bytes of the data messages received from members.",
                         MetricType::Counter, count(t, Counter::BytesIn)));
    out.push_back(single("sent_bytes_total", "Payload bytes of the data messages sent to members.",
                         MetricType::Counter, count(t, Counter::BytesOut)));
    out.push_back(closeCodes("close_frames_sent_total", "Close frames sent, by close code (1005: no code).",
                             t.closeSent));
    out.push_back(closeCodes("close_frames_received_total", "Close frames received, by close code (1005: no code).",
                             t.closeReceived));
    out.push_back(rpcCalls(g));
    out.push_back(histogram("rpc_duration_seconds", "Time of a central API call once it holds the call lock.",
                            g[Histogram::RpcLatency]));
    out.push_back(histogram("rpc_call_lock_wait_seconds", "Time a central API call waited for the call lock.",
                            g[Histogram::CallLockWait]));
    out.push_back(single("push_messages_received_total", "Data messages received on the subscribed Redis channels.",
                         MetricType::Counter, count(g, GatewayCounter::PushReceived)));
    out.push_back(single("push_messages_undecodable_total", "Received push messages that could not be decoded.",
                         MetricType::Counter, count(g, GatewayCounter::PushUndecodable)));
    out.push_back(single("push_deliveries_total", "Push payloads handed to a session's connection.",
                         MetricType::Counter, count(g, GatewayCounter::PushDelivered)));
    out.push_back(labelled("push_deliveries_dropped_total",
                           "Push deliveries not made, by reason: a target without a session here, a session whose "
                           "message loop had not started, a connection that ended during the delivery.",
                           "reason",
                           {{"no_session", count(g, GatewayCounter::PushDroppedNoSession)},
                            {"no_write_queue", count(g, GatewayCounter::PushDroppedNoWriteQueue)},
                            {"connection_ended", count(g, GatewayCounter::PushDroppedEnded)}}));
    out.push_back(single("redis_connection_lost_total", "Times the push subscriber's Redis connection broke.",
                         MetricType::Counter, count(g, GatewayCounter::RedisConnectionLost)));
    out.push_back(single("redis_reconnects_total", "Times the push subscriber reconnected and subscribed again.",
                         MetricType::Counter, count(g, GatewayCounter::RedisReconnected)));
    out.push_back(single("redis_redirects_total", "MOVED and ASK redirects followed towards Redis Cluster nodes.",
                         MetricType::Counter, count(g, GatewayCounter::RedisRedirects)));
    out.push_back(single("redis_failovers_total",
                         "New Redis masters followed: a cluster's masters changed, or the sentinels named another.",
                         MetricType::Counter, count(g, GatewayCounter::RedisFailovers)));
    out.push_back(single("member_channels", "Member channels held (member routing): one per member with a session here.",
                         MetricType::Gauge, static_cast<double>(g[GatewayGauge::MemberChannels])));
    out.push_back(single("member_subscribe_batches_total",
                         "Pipelined writes of member channels' SSUBSCRIBE or SUNSUBSCRIBE, first ones and after a reconnect.",
                         MetricType::Counter, count(g, GatewayCounter::MemberSubscribeBatches)));
    out.push_back(histogram("member_subscribe_batch_seconds",
                            "Time from a member channels' batch's write to its last confirmation.",
                            g[Histogram::MemberSubscribeBatch]));
    // An unset probe and one that answers nothing are treated alike, as in Readiness. The probe is
    // asked once for both gauges below, so they describe the same moment; it is a later moment
    // than the one the ready gauge was decided at.
    const auto sub = probes_.subscriber ? probes_.subscriber() : std::nullopt;
    // Without a subscriber this gauge and the next read 0 and are not left out, so an alert on a
    // lost connection also covers a process where no push source runs.
    out.push_back(single("redis_subscriber_connected", "1 while the push subscriber's Redis connection is up.",
                         MetricType::Gauge, sub && sub->connected ? 1 : 0));
    out.push_back(single("redis_subscribed_channels", "Channels the push subscriber has subscribed.",
                         MetricType::Gauge, sub ? static_cast<double>(sub->channels) : 0));
    // An unset probe counts as NotConfigured, the same default Readiness uses, so the gauge and
    // the reason given at /readyz fit together.
    out.push_back(channelState(probes_.centralAPI ? probes_.centralAPI() : ChannelState::NotConfigured));
    out.push_back(single("write_timeouts_total", "Connections whose write did not complete before its deadline.",
                         MetricType::Counter, count(t, Counter::WriteTimeouts)));
    out.push_back(single("slow_consumer_closes_total",
                         "Sessions closed because what was queued for them would pass maxQueuedBytes.",
                         MetricType::Counter, count(t, Counter::SlowConsumerCloses)));
    out.push_back(single("pong_timeouts_total",
                         "Connections dropped because their read deadline passed: no pong (nor, with readTimeout "
                         "set, any frame) in time.",
                         MetricType::Counter, count(t, Counter::PongTimeouts)));
    out.push_back(single("rate_limit_closes_total",
                         "Sessions closed with 1008 because they went on far over their requestRate.",
                         MetricType::Counter, count(g, GatewayCounter::RateLimitCloses)));
    out.push_back(single("handshakes_refused_per_address_total",
                         "Member connections closed at accept because their source address (an IPv6 /64) had "
                         "maxHandshakesPerAddress connections in their HTTP phase already.",
                         MetricType::Counter, count(t, Counter::HandshakesRefusedPerAddress)));
    out.push_back(buildInfo());
    // Read at every scrape and appended last; the temporary figures live until the call returns,
    // which is as long as the references in its table need them.
    processFamilies(ReadProcessFigures(), out);
    return out;
  }

 private:
  const Probes& probes_;
  bool ready_;
};

}  // namespace

// Binds the probes to the running objects. Both pointers are dereferenced on each call without a
// check, so they must not be null; a Probes whose functions are left unset is what the readers
// handle as missing.
Probes ProcessProbes(std::function<bool()> membersListening,
                     std::shared_ptr<const gateway::external::grpc::Client> centralAPI,
                     std::shared_ptr<const push::PushSubscriber> subscriber) {
  Probes p;
  p.membersListening = std::move(membersListening);
  // The lambda owns a share of the subscriber, as the next one does of the client, so both stay
  // alive as long as any copy of these probes does. Each call asks for the current status; nothing
  // is cached.
  p.subscriber = [s = std::move(subscriber)] { return s->Status(); };
  p.centralAPI = [c = std::move(centralAPI)] { return c->State(); };
  return p;
}

// The collector is a temporary that is gone when this returns, so its reference to the probes
// never outlasts the caller's argument. The families returned hold their own data.
std::vector<MetricFamily> Collect(const Probes& probes, bool ready) { return gatewayCollector(probes, ready).Collect(); }

// Gives the whole response body as one string in the Prometheus text format, with the families in
// the order Collect added them. The caller sets the matching content type.
std::string Scrape(const Probes& probes, bool ready) {
  return prometheus::TextSerializer().Serialize(Collect(probes, ready));
}

}  // namespace qf::app::admin
