// Arbitrary bytes as an upgrade request: the header scanners on the raw
// bytes, then the whole request through the HTTP parser and the handshake.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>

#include "lib/server/socket/web/http-server.hpp"
#include "lib/server/socket/web/upgrade.hpp"
#include "lib/server/socket/web/util.hpp"

using namespace qf::server::socket::web;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The results of these calls are dropped; they are run on the raw input because most of it never
  // gets past the parser below.
  parseExtensions(in);
  tokenListContainsValue(in, "upgrade");
  nextTokenOrQuoted(in);
  Subprotocols(in);
  checkSameOrigin(in, "example.com");
  cleanPath(in);

  http::request_parser<http::string_body> parser;
  boost::beast::error_code ec;
  // Without eager the parser stops after the header and leaves the body unread.
  parser.eager(true);
  parser.header_limit(kRequestHeadLimit);  // as the server reads heads
  parser.put(qf::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  auto req = parser.release();
  const auto t = req.target();
  // Takes a path with an optional query; a target such as "*" ends the run here. The result only
  // refers to the characters held by req.
  auto url = boost::urls::parse_origin_form(std::string_view(t.data(), t.size()));
  if (!url) return 0;
  // path() decodes percent escapes first, so /a/%2e%2e/b reaches cleanPath as /a/../b.
  std::string path = cleanPath(url->path());
  RequestCtx r(std::move(req), std::move(path), boost::urls::url(*url), "fuzz");
  Upgrader u;
  u.EnableCompression = true;
  // Declared after r and u, so it is destroyed before them, along with a coroutine still suspended
  // that refers to them.
  qf::asio::io_context ctx;
  qf::asio::co_spawn(ctx, u.Upgrade(r, nullptr, [](std::shared_ptr<qf::server::socket::SocketConn>, qf::Error) -> qf::asio::awaitable<void> { co_return; }),
                     qf::asio::detached);
  ctx.run();
  return 0;
}
