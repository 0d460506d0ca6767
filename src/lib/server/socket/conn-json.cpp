// JSON messages of the connection: written with the project's writer,
// read with the library's stream parser.
#include <array>

#include <boost/json/stream_parser.hpp>

#include "lib/server/socket/conn.hpp"
#include "lib/util/encoding/json/writer.hpp"

namespace qf::server::socket {

asio::awaitable<Error> SocketConn::WriteJSON(const boost::json::value& v) {
  NextWriterResult w = co_await NextWriter(TextMessage);
  if (w.err) co_return w.err;
  std::string text;
  // The text is built whole before anything is written, so a failed encoding puts no partial JSON
  // on the wire. Close still runs below and ends the message.
  Error encodeErr = util::encoding::json::AppendJSON(text, v);
  if (!encodeErr) {
    text += '\n';
    IoResult r = co_await w.writer->Write(asio::buffer(text));
    encodeErr = r.err;
  }
  Error closeErr = co_await w.writer->Close();
  co_return encodeErr ? encodeErr : closeErr;
}

asio::awaitable<Error> SocketConn::ReadJSON(boost::json::value& target) {
  NextReaderResult nr = co_await NextReader();
  if (nr.err) co_return nr.err;
  boost::json::parse_options opts;
  // Boost.JSON stops at a nesting depth of 32 by default.
  opts.max_depth = 10000;
  boost::json::stream_parser p({}, opts);
  std::array<char, 4096> buf;
  bool seen = false;  // anything but white space
  for (;;) {
    IoResult r = co_await nr.reader->Read(asio::buffer(buf));
    std::string_view chunk(buf.data(), r.n);
    while (!chunk.empty() && !p.done()) {
      // Leading white space is dropped here so that `seen` can tell a blank message from a broken
      // one: " \n" ends as ErrUnexpectedEOF without reaching finish.
      if (!seen) {
        const auto k = chunk.find_first_not_of(" \t\r\n");
        if (k == std::string_view::npos) {
          chunk = {};
          break;
        }
        seen = true;
      }
      boost::system::error_code ec;
      const std::size_t used = p.write_some(chunk.data(), chunk.size(), ec);
      if (ec) co_return Error::New(ec.message());
      chunk.remove_prefix(used);
    }
    // Reading stops at the first complete value; what follows it in the message is not examined.
    if (p.done()) break;
    if (r.err) {
      if (r.err != ErrEOF) co_return r.err;
      if (!seen) co_return ErrUnexpectedEOF;
      boost::system::error_code ec;
      // A top-level number such as 12 is complete only now, since more digits could have followed.
      p.finish(ec);
      if (ec) co_return ec == boost::json::error::incomplete ? ErrUnexpectedEOF : Error::New(ec.message());
      break;
    }
  }
  target = p.release();
  co_return Error{};
}

}  // namespace qf::server::socket
