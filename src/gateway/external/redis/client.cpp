/*
 * Routes Redis commands and borrowed connections to the node that should serve them, for a single
 * server, a cluster or a sentinel set. Do gets an address from NodeOf, doOnce runs the command on
 * a pooled connection to it, and a redirect or a lost node sends the loop round again with another
 * address. The learnt topology, slots_ or master_, is guarded by mu_ and replaced by refreshSlots
 * or askSentinels, which take turns through refreshing_ and count each success in generation_. mu_
 * covers only short work on maps and fields and is not held across a co_await.
 */
#include "gateway/external/redis/client.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gateway/external/redis/redis.hpp"
#include "gateway/external/redis/tls.hpp"
#include "lib/logging/logging.hpp"
#include "gateway/metrics/metrics.hpp"
#include "lib/net/address.hpp"

namespace qf::gateway::external::redis {

namespace {

using logging::Logger;

// The first send is not counted: attempts run from 0 to 5, so a command goes out at most six
// times. Retries after a lost node draw on the same budget.
constexpr int kMaxRedirects = 5;

std::string hostOf(const std::string& address) {
  std::string_view why;
  auto hp = net::SplitHostPort(address, why);
  if (!hp || hp->host.empty()) return "127.0.0.1";
  return std::string(hp->host);
}

// A reply that means the node asked no longer serves as it did: a master
// turned replica, or a cluster that lost a slot's master.
bool staleNode(const Reply& r) {
  // Redis sends these as ordinary error replies, so the Result holds a value and Do has to look at
  // the text as well as at the Result.
  return r.kind == Reply::Kind::Error && (r.str.starts_with("READONLY") || r.str.starts_with("CLUSTERDOWN") ||
                                          r.str.starts_with("MASTERDOWN") || r.str.starts_with("TRYAGAIN"));
}

// One command and its reply on a connection of its own, given back after.
asio::awaitable<Result<Reply>> askOnce(std::shared_ptr<Conn> c, std::vector<std::string> args) {
  // Pools hand out a connection even when none could be had; its Err then carries the reason,
  // which is returned before anything is sent.
  if (Error e = c->Err()) co_return e;
  c->ExpectTopology();
  auto r = co_await c->Do(std::move(args));
  (void)c->Close();
  co_return r;
}

// The one refresh of the topology at a time, given back however it ends.
struct refreshTurn {
  // refreshing_ has a single slot, so a turn that is not released keeps every later refresh
  // waiting. Make this only after Acquire has returned true.
  Slots& turn;
  ~refreshTurn() { turn.Release(); }
};

}  // namespace

// Sets what all three kinds share; the factories fill in the fields of their own kind before
// anyone else can see the client. An empty network means TCP.
Client::Client(Kind kind, std::string network, PoolOptions options, DialFor dial)
    : kind_(kind), network_(network.empty() ? "tcp" : std::move(network)), options_(options), dial_(std::move(dial)) {}

Client::~Client() { (void)Close(); }

std::shared_ptr<Client> Client::Server(std::shared_ptr<Pool> pool, std::string address) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<Client> c(new Client(Kind::Server, "", {}, nullptr));
  c->address_ = std::move(address);
  // Registered under address_, the pool is what poolOf(address_) finds, so the empty dial function
  // and default options above are not used for it.
  c->pools_.emplace(c->address_, std::move(pool));
  return c;
}

std::shared_ptr<Client> Client::Cluster(std::string network, std::vector<std::string> seeds, PoolOptions options,
                                        DialFor dial) {
  std::shared_ptr<Client> c(new Client(Kind::Cluster, std::move(network), options, std::move(dial)));
  c->seeds_ = std::move(seeds);
  return c;
}

std::shared_ptr<Client> Client::Sentinel(std::string network, std::string masterName, std::vector<std::string> sentinels,
                                         DialFor sentinelDial, PoolOptions options, DialFor dial) {
  std::shared_ptr<Client> c(new Client(Kind::Sentinel, std::move(network), options, std::move(dial)));
  c->masterName_ = std::move(masterName);
  c->sentinels_ = std::move(sentinels);
  c->sentinelDial_ = std::move(sentinelDial);
  return c;
}

std::shared_ptr<Pool> Client::poolIn(std::map<std::string, std::shared_ptr<Pool>>& pools, const std::string& address,
                                     const DialFor& dial) {
  // Lookup and insertion share one lock, so two callers asking for a new address at once end up
  // with the same pool.
  std::lock_guard lk(mu_);
  auto it = pools.find(address);
  if (it != pools.end()) return it->second;
  // dial runs with mu_ held, so it must not call back into this client. An empty function means
  // default DialOptions.
  auto pool = Pool::New(network_, address, options_, dial ? dial(address) : DialOptions{});
  // Close only reaches the pools that exist when it runs; one made afterwards has to be closed
  // here.
  if (closed_) (void)pool->Close();
  pools.emplace(address, pool);
  return pool;
}

std::shared_ptr<Pool> Client::poolOf(const std::string& node) { return poolIn(pools_, node, dial_); }

std::shared_ptr<Pool> Client::sentinelPoolOf(const std::string& sentinel) {
  return poolIn(sentinelPools_, sentinel, sentinelDial_);
}

// Hands out shared ownership of an immutable map. installSlots swaps in a new one instead of
// changing it, so a caller can go on reading its copy across a co_await.
std::shared_ptr<const SlotMap> Client::slotMap() const {
  std::lock_guard lk(mu_);
  return slots_;
}

std::string Client::master() const {
  std::lock_guard lk(mu_);
  return master_;
}

asio::awaitable<std::shared_ptr<Conn>> Client::Borrow(asio::any_io_executor ex) {
  switch (kind_) {
    case Kind::Server:
      co_return co_await poolOf(address_)->Borrow(ex);
    case Kind::Cluster:
      co_return co_await borrowAnyNode(ex);
    case Kind::Sentinel:
      break;
  }
  // Asked again on every borrow: a borrow follows a lost connection, which
  // is how a failover shows first.
  if (Error e = co_await Refresh()) co_return Conn::Failed(ex, e);
  // The address is read after the refresh, and borrowMaster checks the node's role before the
  // connection is handed over.
  co_return co_await borrowMaster(ex, master());
}

asio::awaitable<std::shared_ptr<Conn>> Client::borrowAnyNode(asio::any_io_executor ex) {
  std::shared_ptr<Conn> last;
  // The node given last first; when it does not answer, the map is learnt
  // again (it may have gone for good) and the next one is tried.
  for (int round = 0; round < 2; ++round) {
    auto map = slotMap();
    // map stays in scope for the whole round and keeps the referenced node list alive, even if
    // another caller installs a newer map meanwhile. Before the first map the seeds serve as the
    // list.
    const std::vector<std::string>& nodes = map ? map->Nodes() : seeds_;
    std::size_t start;
    {
      std::lock_guard lk(mu_);
      start = cursor_;
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      // With three nodes and start 2 the order is 2, 0, 1. The modulo also brings a start beyond
      // the end of a shorter list back into range.
      const std::size_t at = (start + i) % nodes.size();
      last = co_await poolOf(nodes[at])->Borrow(ex);
      if (!last->Err()) {
        std::lock_guard lk(mu_);
        cursor_ = at;
        co_return last;
      }
      // Round 0 tries just the node given last, then refreshes; round 1 goes through the full
      // list. The outcome of the refresh is ignored, since the old map or the seeds can still be
      // tried.
      if (i == 0 && round == 0) break;
    }
    (void)co_await refreshSlots();
  }
  // last is null only when both rounds had an empty list. Callers use the result without a null
  // check, so they get a failed connection instead.
  if (!last) last = Conn::Failed(ex, Error::New("Redis: no cluster node is known"));
  co_return last;
}

asio::awaitable<std::shared_ptr<Conn>> Client::borrowMaster(asio::any_io_executor ex, std::string node) {
  // A sentinel's answer can lag behind a failover, so the node itself is asked for its role before
  // the caller gets the connection.
  auto c = co_await poolOf(node)->Borrow(ex);
  if (c->Err()) co_return c;
  c->ExpectTopology();
  // Braced lists are built apart from an awaiting expression, which GCC
  // cannot compile with them.
  std::vector<std::string> role{"ROLE"};
  auto reply = co_await c->Do(std::move(role));
  if (!reply) co_return c;
  auto got = ParseRole(*reply);
  // An unreadable ROLE answer counts as no master too. The working connection goes back to its
  // pool and a failed one carrying the reason takes its place.
  if (!got || *got != "master") {
    (void)c->Close();
    const std::string why = got ? "its role is " + *got : got.error().Message();
    Error notMaster = Errorf("Redis: {} named by the sentinels is no master ({})", node, why);
    co_return Conn::Failed(ex, std::move(notMaster));
  }
  co_return c;
}

asio::awaitable<Result<std::string>> Client::NodeOf(std::uint16_t slot) {
  switch (kind_) {
    case Kind::Server:
      co_return address_;
    case Kind::Sentinel: {
      // The known master is used without asking again; Do calls Refresh when that node turns out
      // lost or demoted. The slot plays no part here.
      if (master().empty()) {
        if (Error e = co_await Refresh()) co_return e;
      }
      co_return master();
    }
    case Kind::Cluster:
      break;
  }
  for (int tries = 0; tries < 2; ++tries) {
    if (auto map = slotMap()) {
      // Owner points into the map, so the address is copied out while map still holds it. A slot
      // without an owner leads to a refresh, just like a missing map.
      if (const std::string* owner = map->Owner(slot)) co_return *owner;
    }
    if (Error e = co_await refreshSlots()) co_return e;
  }
  co_return Errorf("Redis: no cluster node serves slot {}", slot);
}

asio::awaitable<std::shared_ptr<Conn>> Client::BorrowNode(asio::any_io_executor ex, std::string node) {
  if (kind_ == Kind::Sentinel) co_return co_await borrowMaster(ex, std::move(node));
  co_return co_await poolOf(node)->Borrow(ex);
}

asio::awaitable<Error> Client::Refresh() {
  switch (kind_) {
    case Kind::Server:
      co_return Error{};
    case Kind::Cluster:
      co_return co_await refreshSlots();
    case Kind::Sentinel:
      co_return co_await askSentinels();
  }
  co_return Error{};
}

asio::awaitable<Error> Client::refreshSlots() {
  // Read before waiting for the turn. If two callers both see 7 and the first installs a map, the
  // second finds 8 and returns without asking. If the first fails, the number is still 7 and the
  // second asks for itself.
  const auto seen = generation_.load();
  if (!co_await refreshing_.Acquire()) co_return ErrPoolClosed;
  const refreshTurn done{refreshing_};
  // Learnt by another caller while this one waited.
  if (generation_.load() != seen) co_return Error{};
  std::vector<std::string> candidates;
  // Nodes of the current map come first, then the seeds not among them: map {a, b} and seeds {b,
  // c} give a, b, c. The seeds remain a way back in when the mapped nodes are gone.
  if (auto map = slotMap()) candidates = map->Nodes();
  for (const auto& s : seeds_) {
    if (std::find(candidates.begin(), candidates.end(), s) == candidates.end()) candidates.push_back(s);
  }
  const auto ex = co_await asio::this_coro::executor;
  Error last = Error::New("no node to ask");
  for (const auto& node : candidates) {
    std::vector<std::string> slots{"CLUSTER", "SLOTS"};
    auto reply = co_await askOnce(co_await poolOf(node)->Borrow(ex), std::move(slots));
    if (!reply) {
      last = reply.error();
      continue;
    }
    // A node that answers with an error or a malformed map is passed over like one that does not
    // answer; the first usable map wins.
    auto map = SlotMap::FromClusterSlots(*reply, hostOf(node));
    if (!map) {
      last = map.error();
      continue;
    }
    installSlots(std::move(*map));
    co_return Error{};
  }
  co_return Errorf("Redis: no cluster node describes the cluster ({} tried): {}", candidates.size(), last);
}

void Client::installSlots(SlotMap map) {
  auto fresh = std::make_shared<const SlotMap>(std::move(map));
  // Nodes() lists masters first, so its first Masters() entries are exactly the masters.
  std::vector<std::string> before, after(fresh->Nodes().begin(), fresh->Nodes().begin() + fresh->Masters());
  {
    std::lock_guard lk(mu_);
    if (slots_) before.assign(slots_->Nodes().begin(), slots_->Nodes().begin() + slots_->Masters());
    // The node given last keeps its place when it is still in the map.
    const std::string given = slots_ && cursor_ < slots_->Nodes().size() ? slots_->Nodes()[cursor_] : "";
    auto it = std::find(fresh->Nodes().begin(), fresh->Nodes().end(), given);
    // cursor_ is an index, so it is translated to the new order: "b" at 1 in [a, b] becomes 2 in
    // [c, a, b]. A node no longer listed resets it to 0.
    cursor_ = it == fresh->Nodes().end() ? 0 : static_cast<std::size_t>(it - fresh->Nodes().begin());
    slots_ = fresh;
  }
  // Raised after slots_ is replaced, so a waiting refresh that sees the new number also finds the
  // new map.
  ++generation_;
  // Sorted so that the same masters listed in another order do not count as a change.
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  if (before.empty()) {
    Logger().Infof("Redis: cluster of {} master(s): {}", after.size(), fmt::join(after, ","));
  } else if (before != after) {
    // A master replaced by its replica, or one added or removed: told once.
    metrics::Add(metrics::Counter::RedisFailovers);
    Logger().Warnf("Redis: cluster masters changed from {} to {}", fmt::join(before, ","), fmt::join(after, ","));
  }
}

asio::awaitable<Error> Client::askSentinels() {
  const auto seen = generation_.load();
  if (!co_await refreshing_.Acquire()) co_return ErrPoolClosed;
  const refreshTurn done{refreshing_};
  // Another caller's refresh is enough only if it left a master to use; otherwise the sentinels
  // are asked here.
  if (generation_.load() != seen && !master().empty()) co_return Error{};
  const auto ex = co_await asio::this_coro::executor;
  Error last = Error::New("no sentinel to ask");
  for (const auto& sentinel : sentinels_) {
    std::vector<std::string> ask{"SENTINEL", "get-master-addr-by-name", masterName_};
    auto reply = co_await askOnce(co_await sentinelPoolOf(sentinel)->Borrow(ex), std::move(ask));
    if (!reply) {
      last = reply.error();
      continue;
    }
    // A sentinel that does not know the master yields an error, and the next one is asked. The
    // first address obtained is taken without comparing sentinels.
    auto address = ParseMasterAddress(*reply, masterName_);
    if (!address) {
      last = address.error();
      continue;
    }
    noteMaster(*address);
    ++generation_;
    co_return Error{};
  }
  co_return Errorf("Redis: no sentinel names the master {} ({} asked): {}", masterName_, sentinels_.size(), last);
}

void Client::noteMaster(const std::string& address) {
  std::string before;
  {
    std::lock_guard lk(mu_);
    // Swapping under the lock gives each change of address to one caller, so a move is logged and
    // counted once. The logging itself happens after the lock is released.
    before = std::exchange(master_, address);
  }
  if (before.empty()) {
    Logger().Infof("Redis: master {} is at {}", masterName_, address);
  } else if (before != address) {
    metrics::Add(metrics::Counter::RedisFailovers);
    Logger().Warnf("Redis: master {} moved from {} to {}", masterName_, before, address);
  }
}

asio::awaitable<Result<Reply>> Client::doOnce(const std::string& node, const std::vector<std::string>& args,
                                              bool asking) {
  auto c = co_await BorrowNode(co_await asio::this_coro::executor, node);
  if (Error e = c->Err()) co_return e;
  Result<Reply> reply = Error{};
  if (asking) {
    // ASKING holds only for the next command on the same connection, so both go out together on
    // one connection, and two replies must be read in that order.
    const std::vector<std::vector<std::string>> both{{"ASKING"}, args};
    Error sent = co_await c->SendAll(both);
    if (sent) co_return sent;
    reply = co_await c->Receive();  // ASKING's
    // Only a failure to receive ASKING's reply ends the exchange; its content is dropped and the
    // command's own reply is the result.
    if (reply) reply = co_await c->Receive();
  } else {
    // args is passed on from a const reference and stays whole, because Do may need it for another
    // attempt.
    reply = co_await c->Do(args);
  }
  (void)c->Close();
  co_return reply;
}

asio::awaitable<Result<Reply>> Client::Do(std::vector<std::string> args) {
  // A command of one word has no key and is routed as if its key were empty.
  const std::uint16_t slot = KeySlot(args.size() > 1 ? args[1] : std::string());
  auto node = co_await NodeOf(slot);
  if (!node) co_return node.error();
  std::string at = std::move(*node);
  bool asking = false;
  Result<Reply> reply = Error::New("Redis: no attempt");
  // If node A answers "MOVED 3999 B:6381", attempt 0 ends with at set to B:6381 and attempt 1
  // sends the same command there.
  for (int attempt = 0; attempt <= kMaxRedirects; ++attempt) {
    reply = co_await doOnce(at, args, asking);
    // ASKING belongs to one attempt only; the next one sends it again only after a new ASK.
    asking = false;
    const bool lost = !reply || staleNode(*reply);
    // A single server has no other node to turn to, so the failure goes straight to the caller.
    if (lost && kind_ == Kind::Server) co_return reply;
    // When no new node can be learnt or found, the reply already held is returned, so the caller
    // sees why the command failed and not why the refresh did.
    if (lost) {
      // The node went or changed its role: learn the topology and try the
      // node it names now.
      if (attempt == kMaxRedirects || co_await Refresh()) co_return reply;
      auto now = co_await NodeOf(slot);
      if (!now) co_return reply;
      at = std::move(*now);
      continue;
    }
    if (reply->kind != Reply::Kind::Error) co_return reply;
    auto redirect = ParseRedirect(reply->str, at);
    // Any other error reply, such as one for a wrong type, is the command's own answer and is not
    // retried.
    if (!redirect) co_return reply;
    metrics::Add(metrics::Counter::RedisRedirects);
    at = redirect->address;
    // ASK concerns a slot still being moved, so the map is left alone. MOVED means the slot has a
    // new owner, so the map is learnt again; should that fail, the retry still has its address in
    // at.
    if (redirect->kind == Redirect::Kind::Ask) {
      asking = true;
    } else {
      (void)co_await refreshSlots();
    }
  }
  // Reached when the last attempt was redirected as well; the caller gets that redirect as an
  // error reply.
  co_return reply;
}

Error Client::Close() {
  std::map<std::string, std::shared_ptr<Pool>> pools, sentinels;
  {
    // closed_ is set under the same lock as the copies are taken: a pool is either in a copy and
    // closed below, or made later and closed by poolIn. The copies let the pools be closed without
    // holding mu_.
    std::lock_guard lk(mu_);
    closed_ = true;
    pools = pools_;
    sentinels = sentinelPools_;
  }
  for (auto& [n, p] : pools) (void)p->Close();
  for (auto& [n, p] : sentinels) (void)p->Close();
  refreshing_.Close();
  return {};
}

std::size_t Client::ActiveCount() const {
  // Each pool is asked with mu_ held, so a pool must not call into its client from ActiveCount.
  // Connections to sentinels count as well.
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& [node, p] : pools_) n += p->ActiveCount();
  for (const auto& [node, p] : sentinelPools_) n += p->ActiveCount();
  return n;
}

// Uses only fields that are fixed once the factory returns, so it needs no lock; it names the
// configured addresses, not the nodes learnt since.
std::string Client::Describe() const {
  switch (kind_) {
    case Kind::Server:
      return address_;
    case Kind::Cluster:
      return fmt::format("cluster {}", fmt::join(seeds_, ","));
    case Kind::Sentinel:
      return fmt::format("sentinel master {} via {}", masterName_, fmt::join(sentinels_, ","));
  }
  return {};
}

Result<std::shared_ptr<Client>> NewClient(const app::config::external::Redis* section) {
  // A missing section is a success holding a null client, so callers must check the pointer as
  // well as the Result.
  if (section == nullptr) return std::shared_ptr<Client>();
  if (!section->IsCluster() && !section->IsSentinel()) {
    auto pool = NewPool(section);
    if (!pool) return pool.error();
    return Client::Server(std::move(*pool), section->Address);
  }
  const app::config::external::Redis& s = *section;
  std::shared_ptr<const TLSClient> tls;
  // The first address of the chosen list is read here, so a section with TLS needs at least one.
  // Without TLS the pointer stays null and dialFor leaves d.TLS unset.
  if (s.TLS) {
    // Made once here, so that a set-up that cannot be made stops the start;
    // each node's and sentinel's shares it and names its own address.
    auto made = TLSClient::New(*s.TLS, s.Network, s.IsCluster() ? s.Cluster.Addresses[0] : s.Sentinel.Addresses[0]);
    if (!made) return made.error();
    tls = std::move(*made);
  }
  DialOptions base;
  base.Username = s.Username;
  base.Password = s.Password;
  // Captures by value, because the client keeps this function and calls it for new nodes long
  // after the section may be gone.
  auto dialFor = [base, tls, network = s.Network](const std::string& address) {
    DialOptions d = base;
    if (tls) d.TLS = tls->For(network, address);
    return d;
  };
  // Neither factory contacts a node, so an unreachable address shows at the first borrow or
  // command and not here.
  std::shared_ptr<Client> c;
  if (s.IsCluster()) {
    c = Client::Cluster(s.Network, s.Cluster.Addresses, kPoolOptions, dialFor);
  } else {
    // Each sentinel's TLS names that sentinel; AUTH is the sentinels' own.
    auto sentinelDial = [dialFor, password = s.Sentinel.Password](const std::string& address) {
      DialOptions d = dialFor(address);
      // The data nodes' user name and password are both replaced, so the sentinels are not sent
      // credentials meant for the data nodes.
      d.Username.clear();
      d.Password = password;
      return d;
    };
    c = Client::Sentinel(s.Network, s.Sentinel.MasterName, s.Sentinel.Addresses, std::move(sentinelDial), kPoolOptions,
                         dialFor);
  }
  Logger().Infof("Redis: initialized [{}]", c->Describe());
  return c;
}

}  // namespace qf::gateway::external::redis
