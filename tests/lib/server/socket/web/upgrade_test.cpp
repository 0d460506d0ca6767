/*
 * Drives the WebSocket upgrade with in-memory requests and checks both outcomes, refusal and
 * acceptance. A refused request calls the callback at once with an error and no connection. An
 * accepted one only prepares a 101 response and a take-over; the callback runs later, when the
 * take-over is given a connection. The table tests stop before that step, and the last test goes
 * through it over a memory pipe.
 */
#include "lib/server/socket/web/upgrade.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "lib/net/memory-conn.hpp"
#include "lib/server/socket/loopback.hpp"
#include "lib/server/socket/web/util.hpp"

namespace qf::server::socket::web {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds an HTTP/1.1 request (11 is Beast's code for version 1.1) for "/webapp". insert() adds a
// field without replacing one of the same name, so a header listed twice would be sent twice.
RequestCtx makeRequest(http::verb method, const Headers& headers) {
  http::request<http::string_body> req{method, "/webapp", 11};
  for (const auto& [k, v] : headers) req.insert(k, v);
  return RequestCtx(std::move(req), "/webapp", boost::urls::url("/webapp"), "127.0.0.1:1");
}

// Returns a complete, valid handshake changed by the arguments. Removal runs before the extras are
// added, so a name given in both ends up with the value from `extra`. For example,
// handshake({{"Sec-WebSocket-Version", "8"}}) holds the version header once, with 8. Names are
// compared exactly here, so spell them as in the list below; with other letter case the old field
// would stay beside the new one.
Headers handshake(Headers extra = {}, Headers without = {}) {
  Headers h = {{"Host", "example.com"},
               {"Connection", "Upgrade"},
               {"Upgrade", "websocket"},
               {"Sec-WebSocket-Version", "13"},
               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // Only the name of each pair in `without` matters; its value is ignored.
  for (const auto& [k, _] : without) {
    std::erase_if(h, [&](const auto& e) { return e.first == k; });
  }
  for (auto& [k, v] : extra) {
    std::erase_if(h, [&](const auto& e) { return e.first == k; });
    h.emplace_back(k, v);
  }
  return h;
}

// What a test can see of one upgrade attempt, copied out so that it outlives the request and the
// io_context.
struct Outcome {
  int status = 0;
  std::string body;
  int callbacks = 0;
  Error err;
  bool takeOver = false;
  http::response<http::string_body> res;
};

// Runs one upgrade attempt on an io_context of its own and collects the result. A take-over is
// only noted and never run, so an accepted request leaves `callbacks` at 0 and `err` empty.
Outcome upgrade(const Upgrader& u, http::verb method, const Headers& headers,
                const std::optional<ResponseHeader>& servletHeader = std::nullopt) {
  asio::io_context ctx;
  Outcome out;
  RequestCtx r = makeRequest(method, headers);
  // The coroutine takes its data as reference parameters, so these locals must stay alive until it
  // has finished. The results are read only after RunLoop returns.
  testing::RunLoop(ctx, [](const Upgrader& u, RequestCtx& r, const std::optional<ResponseHeader>& sh,
                           Outcome& out) -> asio::awaitable<void> {
    // A null header pointer means that the servlet supplies no response headers of its own. In
    // this helper the callback can only be reached by a refusal, hence the check that no
    // connection comes with it.
    co_await u.Upgrade(r, sh ? &*sh : nullptr, [&out](std::shared_ptr<SocketConn> c, Error e) -> asio::awaitable<void> {
      ++out.callbacks;
      out.err = e;
      EXPECT_EQ(c, nullptr);
      co_return;
    });
  }(u, r, servletHeader, out));
  out.res = r.Response();
  out.status = static_cast<int>(r.Response().result_int());
  out.body = r.Response().body();
  out.takeOver = r.HasTakeOver();
  return out;
}

std::string header(const http::response<http::string_body>& res, std::string_view name) {
  auto it = res.find(name);
  return it == res.end() ? std::string("<none>") : std::string(it->value());
}

TEST(Upgrade, RefusedRequestsGetTheirStatusReasonAndVersionHeader) {
  struct Case {
    std::string name;
    http::verb method;
    Headers headers;
    std::optional<ResponseHeader> servletHeader;
    int status;
    std::string reason;
  };
  ResponseHeader withExtensions;
  withExtensions.set("Sec-WebSocket-Extensions", "x");
  // Most rows spoil one thing in a valid handshake, so the expected reason names the check that
  // must catch it. Rows with two faults pin the order of the checks: with version 8 and no key,
  // the answer must be the version error. Keep that order when changing the upgrader, or clients
  // will see a different status or reason.
  const std::vector<Case> cases = {
      {"POST", http::verb::post, handshake(), {}, 405,
       "websocket: not a websocket handshake: request method is not GET"},
      // The method is checked before any header is looked at.
      {"POST without headers", http::verb::post, {}, {}, 405,
       "websocket: not a websocket handshake: request method is not GET"},
      {"servlet extensions header", http::verb::get, handshake(), withExtensions, 500,
       "websocket: application specific 'Sec-Websocket-Extensions' headers are unsupported"},
      {"no Connection", http::verb::get, handshake({}, {{"Connection", ""}}), {}, 400,
       "websocket: not a websocket handshake: 'upgrade' token not found in 'Connection' header"},
      {"Connection with parameters", http::verb::get, handshake({{"Connection", "Upgrade; x"}}), {}, 400,
       "websocket: not a websocket handshake: 'upgrade' token not found in 'Connection' header"},
      {"no Upgrade", http::verb::get, handshake({}, {{"Upgrade", ""}}), {}, 400,
       "websocket: not a websocket handshake: 'websocket' token not found in 'Upgrade' header"},
      {"version 8", http::verb::get, handshake({{"Sec-WebSocket-Version", "8"}}), {}, 400,
       "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {"other origin", http::verb::get, handshake({{"Origin", "http://other.com"}}), {}, 403,
       "websocket: 'Origin' header value not allowed"},
      {"origin differs in case", http::verb::get, handshake({{"Origin", "http://Example.com"}}), {}, 403,
       "websocket: 'Origin' header value not allowed"},
      {"no key", http::verb::get, handshake({}, {{"Sec-WebSocket-Key", ""}}), {}, 400,
       "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank"},
      {"blank key", http::verb::get, handshake({{"Sec-WebSocket-Key", ""}}), {}, 400,
       "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank"},
      // Version and origin are checked before the key.
      {"no key and version 8", http::verb::get,
       handshake({{"Sec-WebSocket-Version", "8"}}, {{"Sec-WebSocket-Key", ""}}), {}, 400,
       "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {"no key and other origin", http::verb::get,
       handshake({{"Origin", "http://other.com"}}, {{"Sec-WebSocket-Key", ""}}), {}, 403,
       "websocket: 'Origin' header value not allowed"},
  };
  Upgrader u;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = upgrade(u, c.method, c.headers, c.servletHeader);
    EXPECT_EQ(o.status, c.status);
    // The client gets only the standard phrase for the status, such as "Bad Request" for 400. The
    // detailed reason reaches the callback through the error.
    EXPECT_EQ(o.body, std::string(http::obsolete_reason(static_cast<http::status>(c.status))));
    // The supported version is announced on every refusal in the table, not just on the version
    // mismatch.
    EXPECT_EQ(header(o.res, "Sec-Websocket-Version"), "13");
    EXPECT_EQ(o.callbacks, 1);
    // The message is compared only once the error type is known; a wrong type ends the test here,
    // and later rows do not run.
    ASSERT_TRUE(o.err.Is<HandshakeError>());
    EXPECT_EQ(o.err.Message(), c.reason);
    EXPECT_FALSE(o.takeOver);
  }
}

TEST(Upgrade, RefusalGoesToTheErrorReporterWhenSet) {
  Upgrader u;
  int status = 0;
  Error seen;
  // When this hook is set, it takes over reporting the refusal to the client, while the callback
  // still receives the error.
  u.Error = [&](RequestCtx&, int s, const Error& e) {
    status = s;
    seen = e;
  };
  // "h2c" is not the "websocket" token, so the request fails the Upgrade check with 400. The 200
  // expected below is the status a Beast response starts with.
  Outcome o = upgrade(u, http::verb::get, handshake({{"Upgrade", "h2c"}}));
  EXPECT_EQ(status, 400);
  EXPECT_TRUE(seen == o.err);
  EXPECT_EQ(o.status, 200);  // the reporter left the response alone
}

TEST(Upgrade, AcceptedRequestsGetTheHandshakeHeaders) {
  struct Case {
    std::string name;
    Headers headers;
    bool compression;
    std::optional<std::vector<std::string>> subprotocols;
    std::optional<ResponseHeader> servletHeader;
    std::string protocol;    // "<none>": no header
    std::string extensions;  // "<none>": no header
  };
  const std::string deflate(kCompressionExtension);
  // Headers supplied by the servlet. The protocol is sent as given, although the client in that
  // row offers only "chat".
  ResponseHeader servletProto;
  servletProto.set("Sec-WebSocket-Protocol", "from-servlet");
  servletProto.set("X-Session", "abc");
  servletProto.set("Upgrade", "WebSocket");  // replaces the handshake's own
  // Each row gives the request, the upgrader's settings and the two negotiated headers expected.
  // Where the client sends "b, a" and the server lists a then b, the answer is "a", because the
  // server's order wins. In "malformed first extension" the parameter without a name makes the
  // parser drop the rest of the list, so the valid permessage-deflate after it is not seen and
  // compression stays off.
  const std::vector<Case> cases = {
      {"plain", handshake(), false, {}, {}, "<none>", "<none>"},
      {"token lists", handshake({{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"},
                                 {"Sec-WebSocket-Version", "8, 13"}}),
       false, {}, {}, "<none>", "<none>"},
      {"same origin", handshake({{"Origin", "https://example.com"}}), false, {}, {}, "<none>", "<none>"},
      {"deflate offered", handshake({{"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"}}),
       true, {}, {}, "<none>", deflate},
      {"deflate after another", handshake({{"Sec-WebSocket-Extensions", "x-other, permessage-deflate"}}), true, {},
       {}, "<none>", deflate},
      {"only another extension", handshake({{"Sec-WebSocket-Extensions", "x-other"}}), true, {}, {}, "<none>",
       "<none>"},
      {"malformed first extension", handshake({{"Sec-WebSocket-Extensions", "x; =1, permessage-deflate"}}), true,
       {}, {}, "<none>", "<none>"},
      {"compression off", handshake({{"Sec-WebSocket-Extensions", "permessage-deflate"}}), false, {}, {}, "<none>",
       "<none>"},
      {"client asks, nobody chooses", handshake({{"Sec-WebSocket-Protocol", "chat"}}), false, {}, {}, "<none>",
       "<none>"},
      {"server list picks by its order", handshake({{"Sec-WebSocket-Protocol", "b, a"}}), false,
       std::vector<std::string>{"a", "b"}, {}, "a", "<none>"},
      {"server list without a match", handshake({{"Sec-WebSocket-Protocol", "c"}}), false,
       std::vector<std::string>{"a", "b"}, {}, "<none>", "<none>"},
      {"servlet header picks", handshake({{"Sec-WebSocket-Protocol", "chat"}}), false, {}, servletProto,
       "from-servlet", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upgrader u;
    u.EnableCompression = c.compression;
    u.Subprotocols = c.subprotocols;
    Outcome o = upgrade(u, http::verb::get, c.headers, c.servletHeader);
    EXPECT_EQ(o.status, 101);
    EXPECT_EQ(o.callbacks, 0);  // not before the take-over
    EXPECT_TRUE(o.takeOver);
    EXPECT_EQ(header(o.res, "Connection"), "Upgrade");
    // This value follows from the fixed key in handshake(); a change to that key needs a new value
    // here.
    EXPECT_EQ(header(o.res, "Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(header(o.res, "Sec-WebSocket-Protocol"), c.protocol);
    EXPECT_EQ(header(o.res, "Sec-WebSocket-Extensions"), c.extensions);
    if (c.servletHeader) {
      EXPECT_EQ(header(o.res, "X-Session"), "abc");
      EXPECT_EQ(header(o.res, "Upgrade"), "WebSocket");
      // The servlet's protocol must be the only one in the response, not a second field beside a
      // negotiated one.
      EXPECT_EQ(o.res.count("Sec-WebSocket-Protocol"), 1u);
    } else {
      EXPECT_EQ(header(o.res, "Upgrade"), "websocket");
    }
  }
}

// After the response, the take-over builds a server-mode connection with
// the agreed subprotocol and compression, and hands it to the callback.
TEST(Upgrade, TakeOverHandsAServerConnectionToTheCallback) {
  asio::io_context ctx;
  Upgrader u;
  u.EnableCompression = true;
  u.Subprotocols = std::vector<std::string>{"chat"};
  // The client offers both the subprotocol and the compression that the upgrader is set up to
  // accept, so both must show on the connection.
  RequestCtx r = makeRequest(http::verb::get, handshake({{"Sec-WebSocket-Protocol", "chat"},
                                                          {"Sec-WebSocket-Extensions", "permessage-deflate"}}));
  std::shared_ptr<SocketConn> got;
  int callbacks = 0;
  testing::RunLoop(ctx, [](Upgrader& u, RequestCtx& r, std::shared_ptr<SocketConn>& got,
                           int& callbacks) -> asio::awaitable<void> {
    co_await u.Upgrade(r, nullptr, [&](std::shared_ptr<SocketConn> c, Error e) -> asio::awaitable<void> {
      ++callbacks;
      EXPECT_FALSE(e);
      got = c;
      co_return;
    });
    // Upgrade has returned, yet the callback must wait, since there is no connection to hand over
    // until the take-over runs.
    EXPECT_EQ(callbacks, 0);
    // The server end of the pipe moves into the take-over; the test keeps the peer end to read the
    // bytes the server writes.
    auto [server, peer] = net::NewMemoryPipe(co_await asio::this_coro::executor);
    co_await r.ReleaseTakeOver()(std::move(server));
    EXPECT_EQ(callbacks, 1);
    // ASSERT macros leave with a plain return, which a coroutine does not allow, so the failure is
    // recorded and co_return ends the body before `got` is used.
    if (!got) {
      ADD_FAILURE() << "no connection";
      co_return;
    }
    EXPECT_TRUE(got->IsServer());
    EXPECT_EQ(got->Subprotocol(), "chat");
    // Compression is installed: a text message goes out with RSV1 set.
    EXPECT_FALSE(co_await got->WriteMessage(TextMessage, "hello hello hello"));
    const std::string wire = peer->TakeReceived();
    // In the first byte of a frame, 0x80 is FIN, 0x40 is RSV1, which marks a compressed message,
    // and the low four bits are the opcode. Text has opcode 1, which gives 0xC1. The cast is
    // needed because a plain char may be signed and would then compare as a negative number. The
    // check for an empty string comes first to guard wire[0].
    EXPECT_TRUE(!wire.empty() && static_cast<unsigned char>(wire[0]) == (0x80 | 0x40 | TextMessage));
  }(u, r, got, callbacks));
}

}  // namespace
}  // namespace qf::server::socket::web
