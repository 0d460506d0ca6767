// Frames checked against an independent WebSocket implementation
// (python3-websockets, driven without I/O by peer/ws_peer.py), so that our
// reader and our writer cannot agree on a shared mistake.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "lib/net/run.hpp"
#include "lib/server/socket/frames.hpp"

namespace qf::server::socket {
namespace {

using qf::testing::Await;
using namespace qf::server::socket::testing;
namespace fs = std::filesystem;

// The whole file is read in binary mode, so frame bytes such as 0x0d or 0x00 come through
// unchanged. A file that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes two hex digits at a time, so "4a6f" gives "Jo"; a last odd digit is dropped. std::stoi
// throws when a pair does not start with a hex digit.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Since 13 is odd, the low byte of i * 13 + 1 runs through all 256 values before it repeats, so a
// shifted or lost piece shows up in the comparison.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + 1);
  return s;
}

// The order of the writes here is the order of the want list in the test below; change both
// together. The first failed write ends the sequence and is returned.
asio::awaitable<Error> writeAll(std::shared_ptr<SocketConn> c) {
  if (Error e = co_await c->WriteMessage(TextMessage, "hello")) co_return e;
  // Switched off for this one message, so that a single stream carries messages from both
  // settings.
  c->EnableWriteCompression(false);
  if (Error e = co_await c->WriteMessage(BinaryMessage, pattern(70000))) co_return e;
  c->EnableWriteCompression(true);
  auto w = co_await c->NextWriter(TextMessage);
  if (w.err) co_return w.err;
  // Goes through NextWriter instead of WriteMessage. The message is complete only after Close,
  // which has to come before the ping and the next message.
  const std::string big(9000, 'q');
  if (IoResult r = co_await w.writer->Write(asio::buffer(big)); r.err) co_return r.err;
  if (Error e = co_await w.writer->Close()) co_return e;
  if (Error e = co_await c->WriteControl(PingMessage, "p1", net::kNoDeadline)) co_return e;
  boost::json::object obj;
  obj["a"] = "<&>";
  const boost::json::value v(std::move(obj));
  if (Error e = co_await c->WriteJSON(v)) co_return e;
  const std::string bye = CloseBody(1000, "bye");
  co_return co_await c->WriteControl(CloseMessage, bye, net::kNoDeadline);
}

TEST(SocketPeer, AnIndependentImplementationReadsOurFramesAndWeReadItsFrames) {
  // From the build, not __FILE__: a compiler cache may rewrite that path
  // relative to the build folder.
  const fs::path script = QF_WS_PEER_SCRIPT;
  // The process id keeps test processes running at the same time from sharing files.
  const fs::path dir = fs::temp_directory_path() / ("qf-peer-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (bool isServer : {true, false}) {
    SCOPED_TRACE(isServer ? "we are the server" : "we are the client");
    Pipe p(isServer);
    p.conn->SetNewCompressionWriter(CompressNoContextTakeover);
    p.conn->SetNewDecompressionReader(DecompressNoContextTakeover);
    ASSERT_TRUE(Await(p.ctx, writeAll(p.conn)).Ok());
    const fs::path in = dir / "ours.bin", seen = dir / "seen.json", theirs = dir / "theirs.bin";
    {
      // The inner block closes the stream, which flushes it; without that the script could read a
      // shortened file.
      std::ofstream out(in, std::ios::binary);
      out << p.peer->TakeReceived();
    }
    // The script plays the opposite role to ours, reads the first path and leaves its results in
    // the other two.
    const std::string cmd = "/usr/bin/python3 '" + script.string() + "' " + (isServer ? "client" : "server") + " '" +
                            in.string() + "' '" + seen.string() + "' '" + theirs.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    const auto msgs = boost::json::parse(readFile(seen)).as_array();
    std::vector<std::pair<int, std::string>> got;
    for (const auto& m : msgs) got.emplace_back(static_cast<int>(m.at(0).as_int64()), unhex(m.at(1).as_string()));
    const std::vector<std::pair<int, std::string>> want = {
        {TextMessage, "hello"},
        {BinaryMessage, pattern(70000)},
        {TextMessage, std::string(9000, 'q')},
        {PingMessage, "p1"},
        {TextMessage, "{\"a\":\"\\u003c\\u0026\\u003e\"}\n"},
        {CloseMessage, CloseBody(1000, "bye")},
    };
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << i;
      // A plain comparison inside EXPECT_TRUE keeps a failure from printing 70000 bytes.
      EXPECT_TRUE(got[i].second == want[i].second) << i;
    }

    EXPECT_FALSE(p.peer->WriteNow(readFile(theirs)));
    auto m = Await(p.ctx, p.conn->ReadMessage());
    ASSERT_TRUE(m.err.Ok()) << m.err.Message();
    EXPECT_EQ(m.messageType, TextMessage);
    EXPECT_EQ(m.data, "from python");
    m = Await(p.ctx, p.conn->ReadMessage());
    EXPECT_EQ(m.messageType, BinaryMessage);
    std::string bin;
    // 300 times 256 gives 76800 bytes, more than a 16-bit length can hold, so the reader meets the
    // 64-bit form.
    for (int i = 0; i < 300; ++i)
      for (int b = 0; b < 256; ++b) bin += static_cast<char>(b);
    EXPECT_TRUE(m.data == bin);
    m = Await(p.ctx, p.conn->ReadMessage());
    EXPECT_EQ(m.data, std::string(5000, 'x') + std::string(10, 'y'));
    m = Await(p.ctx, p.conn->ReadMessage());
    ASSERT_TRUE(m.err.Is<CloseError>()) << m.err.Message();
    EXPECT_EQ(m.err.Message(), "socket: close 1000 (normal): bye");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qf::server::socket
