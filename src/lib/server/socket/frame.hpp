#pragma once
// The WebSocket protocol itself, apart from any connection: opcodes, close
// codes, the frame header and its parser, masking, and the checks of a close
// frame's payload.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qf::server::socket {

// Message types; they are also the frame opcodes.
inline constexpr int NoFrame = -1;
inline constexpr int ContinuationFrame = 0;
inline constexpr int TextMessage = 1;
inline constexpr int BinaryMessage = 2;
inline constexpr int CloseMessage = 8;
inline constexpr int PingMessage = 9;
inline constexpr int PongMessage = 10;

// Close codes.
inline constexpr int CloseNormalClosure = 1000;
inline constexpr int CloseGoingAway = 1001;
inline constexpr int CloseProtocolError = 1002;
inline constexpr int CloseUnsupportedData = 1003;
inline constexpr int CloseNoStatusReceived = 1005;
inline constexpr int CloseAbnormalClosure = 1006;
inline constexpr int CloseInvalidFramePayloadData = 1007;
inline constexpr int ClosePolicyViolation = 1008;
inline constexpr int CloseMessageTooBig = 1009;
inline constexpr int CloseMandatoryExtension = 1010;
inline constexpr int CloseInternalServerErr = 1011;
inline constexpr int CloseServiceRestart = 1012;
inline constexpr int CloseTryAgainLater = 1013;
inline constexpr int CloseTLSHandshake = 1015;

// Frame geometry.
inline constexpr int maxFrameHeaderSize = 2 + 8 + 4;
inline constexpr int maxControlFramePayloadSize = 125;
inline constexpr int defaultReadBufferSize = 4096;
inline constexpr int defaultWriteBufferSize = 4096;

// One parsed frame header.
struct FrameHeader {
  bool fin = false;
  int opcode = 0;
  bool compressed = false;  // RSV1 was set and a decompressor is installed
  bool masked = false;
  std::uint64_t length = 0;
  std::array<std::uint8_t, 4> maskKey{};
  std::size_t size = 0;  // header bytes
};

// Writes a frame header with first byte `b0` for a payload of `length`
// bytes, ending at byte 14 of `buf` (a client's: ending at byte 10, the
// mask key following); returns where the header starts.
std::size_t putFrameHeader(std::uint8_t* buf, std::uint8_t b0, bool client, std::uint64_t length);

enum class HeaderStatus { ok, needMore, protocolError };

struct HeaderParse {
  HeaderStatus status = HeaderStatus::needMore;
  std::size_t need = 2;  // needMore: total header bytes to look at
  std::string message;   // protocolError: the reason
};

// Checks the header at the start of `b` in the order the connection reports
// faults: reserved bits, opcode against the fragmentation state
// (`readFinal`), control-frame rules, length form, mask flag against
// `isServer`. `canDecompress`: RSV1 is allowed and marks compression.
HeaderParse parseFrameHeader(std::span<const std::uint8_t> b, bool isServer, bool readFinal, bool canDecompress,
                             FrameHeader& h);

inline bool isControl(int frameType) {
  return frameType == CloseMessage || frameType == PingMessage || frameType == PongMessage;
}
inline bool isData(int frameType) { return frameType == TextMessage || frameType == BinaryMessage; }

// XORs `b` in place with `key` starting at key position `pos`; returns the
// next key position.
int maskBytes(const std::array<std::uint8_t, 4>& key, int pos, std::span<std::uint8_t> b);
std::array<std::uint8_t, 4> newMaskKey();

// Whether a close code received from the peer is acceptable on the wire.
bool isValidReceivedCloseCode(int code);
// A close frame's payload: the code (most significant byte first) and the
// text; empty for 1005, which never goes on the wire. The text is cut to
// its longest prefix that is valid UTF-8 and fits a control frame beside
// the code (maxCloseReasonSize bytes): a peer fails a close whose reason is
// not UTF-8, and a control frame holds no more.
std::string FormatCloseMessage(int closeCode, std::string_view text);
inline constexpr std::size_t maxCloseReasonSize = maxControlFramePayloadSize - 2;

}  // namespace qf::server::socket
