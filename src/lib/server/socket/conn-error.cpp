#include "lib/server/socket/conn-error.hpp"

#include <array>
#include <cstdint>
#include <cstring>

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

// Codes 1000..1015 as the peer may send them; 1005, 1006 and 1015 are for
// local reporting only.
constexpr std::array<bool, 16> validCloseCodes = [] {
  std::array<bool, 16> t{};
  for (int c : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013}) t[c - 1000] = true;
  return t;
}();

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

bool isValidReceivedCloseCode(int code) {
  if (code >= 1000 && code < 1016) return validCloseCodes[code - 1000];
  return code >= 3000 && code <= 4999;
}

std::size_t utf8SeqLen(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  if (c1 < lo || c1 > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

bool validUTF8(std::string_view s) {
  // Text is mostly ASCII: sixteen bytes at a time while no high bit is set.
  std::size_t i = 0;
  for (std::uint64_t w[2]; i + 16 <= s.size(); i += 16) {
    std::memcpy(w, s.data() + i, 16);
    if (((w[0] | w[1]) & 0x8080808080808080ULL) != 0) break;
  }
  while (i < s.size()) {
    const std::size_t len = utf8SeqLen(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string FormatCloseMessage(int closeCode, std::string_view text) {
  if (closeCode == CloseNoStatusReceived) return {};
  std::string out(2 + text.size(), '\0');
  out[0] = static_cast<char>((closeCode >> 8) & 0xFF);
  out[1] = static_cast<char>(closeCode & 0xFF);
  std::copy(text.begin(), text.end(), out.begin() + 2);
  return out;
}

}  // namespace qf::server::socket
