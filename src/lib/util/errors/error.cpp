#include "lib/util/errors/error.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <boost/asio/error.hpp>

namespace qf {

Error Error::New(std::string text) { return Make<TextError>(std::move(text)); }

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrClosedPipe = Error::New("io: read/write on closed pipe");

namespace {
// Asio's misc category can exist twice in one program (this file sees the
// header-only instance, the compiled Asio library has its own), so the end
// of stream is recognised by category name as well.
bool isEOF(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return true;
  return ec.value() == boost::asio::error::eof && std::string_view(ec.category().name()) == "asio.misc";
}
}  // namespace

Error FromErrorCode(const boost::system::error_code& ec) {
  if (!ec) return {};
  if (isEOF(ec)) return ErrEOF;
  const bool timeout = ec == boost::asio::error::timed_out || ec == std::errc::timed_out;
  if (timeout) return Error::Make<NetError>("i/o timeout", true, true);
  const bool temporary = ec == boost::asio::error::try_again || ec == boost::asio::error::would_block ||
                         ec == boost::asio::error::interrupted;
  return Error::Make<NetError>(ec.message(), temporary, false);
}

void Fatal(std::string_view text) {
  std::fprintf(stderr, "fatal error: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qf

namespace boost::system {
void throw_exception_from_error(const qf::Error& e, const boost::source_location&) {
  throw std::runtime_error(e.Message());
}
}  // namespace boost::system
