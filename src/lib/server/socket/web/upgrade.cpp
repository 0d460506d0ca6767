/*
 * Turns an HTTP request into a WebSocket connection. Upgrade checks the request; the first failed
 * check writes an error response and calls the callback with a null connection. Otherwise it
 * settles subprotocol and compression, fills in the 101 response and leaves a take-over function
 * with the request. That function later gets the raw connection, wraps it and returns the
 * callback's task, so the callback sees a connection only after the handshake was accepted.
 */
#include "lib/server/socket/web/upgrade.hpp"

#include <boost/beast/core/string.hpp>

#include "lib/server/socket/gather-conn.hpp"
#include "lib/server/socket/web/util.hpp"

namespace qf::server::socket::web {

namespace {

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// What the handshake settled, carried by value from the request to the take-over.
struct agreed {
  int readBufferSize;
  int writeBufferSize;
  std::string subprotocol;
  bool compress;
};

// Not a coroutine: nothing of the set-up stays in a frame, and the task it
// returns, the callback's, is the upgraded connection's own.
asio::awaitable<void> takeOver(const agreed& a, const OnUpgradeFunc& callback, std::unique_ptr<net::NetConn> raw) {
  // Taken before raw is moved away: moving the unique_ptr passes on ownership but leaves the
  // object at its address.
  net::NetConn& netConn = *raw;
  // Lets the write side send a burst of messages in one write.
  auto conn = NewConn(std::make_unique<GatherConn>(std::move(raw)), true, a.readBufferSize, a.writeBufferSize);
  conn->SetSubprotocol(a.subprotocol);
  if (a.compress) {
    // No context takeover: each message is compressed on its own, without a window kept from the
    // one before.
    conn->SetNewCompressionWriter(CompressNoContextTakeover);
    conn->SetNewDecompressionReader(DecompressNoContextTakeover);
  }
  // A deadline set during the HTTP exchange would otherwise still apply to the WebSocket
  // connection.
  netConn.SetReadDeadline(net::kNoDeadline);
  netConn.SetWriteDeadline(net::kNoDeadline);
  return callback(std::move(conn), qf::Error{});
}

}  // namespace

bool checkSameOrigin(const RequestCtx& r) { return checkSameOrigin(r.Header("Origin"), r.Host()); }

std::vector<std::string> Subprotocols(const RequestCtx& r) { return Subprotocols(r.Header("Sec-Websocket-Protocol")); }

// Writes the response, through the Error hook if one is set, and hands the reason back as a
// HandshakeError beside a null connection.
std::pair<std::shared_ptr<SocketConn>, qf::Error> Upgrader::returnError(RequestCtx& r, int status,
                                                                         std::string reason) const {
  qf::Error err = qf::Error::Make<HandshakeError>(std::move(reason));
  if (Error) {
    Error(r, status, err);
  } else {
    r.Error(status, http::obsolete_reason(static_cast<http::status>(status)));
    r.SetHeader("Sec-Websocket-Version", "13");
  }
  return {nullptr, err};
}

std::string Upgrader::selectSubprotocol(const RequestCtx& r, const ResponseHeader* responseHeader) const {
  if (Subprotocols) {
    const auto client = web::Subprotocols(r);
    // The outer loop runs over the server's list, so its order decides: with "b, a" here and "a,
    // b" from the client, the result is "b". Without a match the result is empty, and
    // responseHeader is not consulted.
    for (const auto& s : *Subprotocols) {
      for (const auto& c : client) {
        if (c == s) return s;
      }
    }
    return {};
  }
  if (responseHeader) {
    auto it = responseHeader->find("Sec-Websocket-Protocol");
    if (it != responseHeader->end()) return std::string(sv(it->value()));
  }
  return {};
}

asio::awaitable<void> Upgrader::Upgrade(RequestCtx& r, const ResponseHeader* responseHeader,
                                        OnUpgradeFunc callback) const {
  auto refuse = [&](int status, std::string reason) -> qf::Error { return returnError(r, status, std::move(reason)).second; };
  qf::Error err;
  if (!r.IsGet()) {
    err = refuse(405, "websocket: not a websocket handshake: request method is not GET");
  } else if (responseHeader && responseHeader->find("Sec-Websocket-Extensions") != responseHeader->end()) {
    // The extensions header is written below from the agreed compression, so the caller may not
    // supply one.
    err = refuse(500, "websocket: application specific 'Sec-Websocket-Extensions' headers are unsupported");
  } else if (!tokenListContainsValue(r.Request(), "Connection", "upgrade")) {
    err = refuse(400, "websocket: not a websocket handshake: 'upgrade' token not found in 'Connection' header");
  } else if (!tokenListContainsValue(r.Request(), "Upgrade", "websocket")) {
    err = refuse(400, "websocket: not a websocket handshake: 'websocket' token not found in 'Upgrade' header");
  } else if (!tokenListContainsValue(r.Request(), "Sec-Websocket-Version", "13")) {
    err = refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  } else if (!(CheckOrigin ? CheckOrigin(r) : checkSameOrigin(r))) {
    err = refuse(403, "websocket: 'Origin' header value not allowed");
  } else if (r.Header("Sec-Websocket-Key").empty()) {
    err = refuse(400, "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank");
  }
  if (err) {
    // Awaited here because r must still be alive while the callback reports the refusal.
    co_await callback(nullptr, err);
    co_return;
  }

  const std::string key(r.Header("Sec-Websocket-Key"));
  agreed a{ReadBufferSize, WriteBufferSize, selectSubprotocol(r, responseHeader), false};
  if (EnableCompression) {
    for (const auto& ext : parseExtensions(r.Request())) {
      if (ext.at("") == "permessage-deflate") {
        a.compress = true;
        break;
      }
    }
  }

  r.SetStatus(101);
  r.SetHeader("Upgrade", "websocket");
  r.SetHeader("Connection", "Upgrade");
  r.SetHeader("Sec-Websocket-Accept", computeAcceptKey(key));
  if (!a.subprotocol.empty()) r.SetHeader("Sec-Websocket-Protocol", a.subprotocol);
  if (a.compress) r.SetHeader("Sec-Websocket-Extensions", kCompressionExtension);
  if (responseHeader) {
    for (const auto& f : *responseHeader) {
      // Already set above from the agreed value; copying the caller's would override a choice made
      // from Subprotocols.
      if (boost::beast::iequals(f.name_string(), "Sec-Websocket-Protocol")) continue;
      r.SetHeader(sv(f.name_string()), sv(f.value()));
    }
  }
  // Owns the agreed values and the callback, since this coroutine's frame may be gone when the raw
  // connection arrives.
  r.TakeOver([a = std::move(a), callback = std::move(callback)](std::unique_ptr<net::NetConn> raw) {
    return takeOver(a, callback, std::move(raw));
  });
}

}  // namespace qf::server::socket::web
