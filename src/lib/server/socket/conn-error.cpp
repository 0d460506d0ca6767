#include "lib/server/socket/conn-error.hpp"

#include <string>

#include "lib/server/socket/conn.hpp"

namespace qf::server::socket {

const Error ErrCloseSent = Error::New("socket: close sent");
const Error ErrReadLimit = Error::New("socket: read limit exceeded");
const Error ErrBadWriteOpCode = Error::New("socket: bad write message type");
const Error ErrWriteClosed = Error::New("socket: write closed");
const Error ErrInvalidControlFrame = Error::New("socket: invalid control frame");
const Error ErrWriteTimeout = Error::Make<NetError>("socket: write timeout", true, true);
const Error ErrUnexpectedEOFClose = Error::Make<CloseError>(CloseAbnormalClosure, "unexpected EOF");
const Error ErrInvalidCompressionLevel = Error::New("websocket: invalid compression level");

namespace {

const char* closeLabel(int code) {
  switch (code) {
    case CloseNormalClosure: return " (normal)";
    case CloseGoingAway: return " (going away)";
    case CloseProtocolError: return " (protocol error)";
    case CloseUnsupportedData: return " (unsupported data)";
    case CloseNoStatusReceived: return " (no status)";
    case CloseAbnormalClosure: return " (abnormal closure)";
    case CloseInvalidFramePayloadData: return " (invalid payload data)";
    case ClosePolicyViolation: return " (policy violation)";
    case CloseMessageTooBig: return " (message too big)";
    case CloseMandatoryExtension: return " (mandatory extension missing)";
    case CloseInternalServerErr: return " (internal server error)";
    case CloseTLSHandshake: return " (TLS handshake error)";
    default: return "";
  }
}

}  // namespace

std::string CloseError::Message() const {
  std::string s = "socket: close " + std::to_string(Code) + closeLabel(Code);
  if (!Text.empty()) {
    s += ": ";
    s += Text;
  }
  return s;
}

bool IsUnexpectedCloseError(const Error& err, std::initializer_list<int> codes) {
  const auto* ce = err.As<CloseError>();
  if (ce == nullptr) return false;
  for (int c : codes) {
    if (ce->Code == c) return false;
  }
  return true;
}

Error hideTempErr(const Error& err) {
  const auto* ne = err.As<NetError>();
  if (ne != nullptr && ne->Temporary()) return Error::Make<NetError>(ne->Message(), false, ne->Timeout());
  return err;
}

}  // namespace qf::server::socket
