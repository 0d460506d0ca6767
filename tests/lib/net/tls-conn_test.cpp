// The TLS connection over a socket pair with small kernel buffers, so that
// writes go out in part and reads find records in pieces; its deadlines,
// close, and the server context's reload.
#include "lib/net/tls-conn.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/net/run.hpp"
#include "lib/net/tls-context.hpp"

namespace qf::net {
namespace {

using qf::testing::Await;
using namespace std::chrono_literals;

// A self-signed P-256 certificate for 127.0.0.1 and its key, as PEM files
// in a folder of their own.
struct CertFiles {
  std::filesystem::path dir;
  std::string cert, key;

  explicit CertFiles(const std::string& name) {
    char tmpl[] = "/tmp/qf-tls-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    Write(name, cert, key);
  }
  ~CertFiles() { std::filesystem::remove_all(dir); }

  static void Write(const std::string& name, const std::string& certPath, const std::string& keyPath) {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(x, subject);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(certPath.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(keyPath.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
};

struct Pair {
  std::unique_ptr<TlsConn> server, client;
};

// Connected over a Unix socket pair whose buffers hold a few KiB, so a
// record rarely fits at once.
Pair makePair(asio::io_context& ctx, const CertFiles& files, std::string serverName = "127.0.0.1") {
  asio::local::stream_protocol::socket s1(ctx), s2(ctx);
  asio::local::connect_pair(s1, s2);
  for (auto* s : {&s1, &s2}) {
    const int small = 4096;
    ::setsockopt(s->native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  auto server = TlsServerContext::Load(files.cert, files.key);
  EXPECT_TRUE(server) << server.error().Message();
  auto client = NewTlsClientContext({files.cert, false});
  EXPECT_TRUE(client) << client.error().Message();
  TlsConn::Socket g1(ctx, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), s1.release());
  TlsConn::Socket g2(ctx, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), s2.release());
  return {NewTlsServerConn(std::move(g1), (*server)->Current()),
          NewTlsClientConn(std::move(g2), *client, std::move(serverName))};
}

// Both handshakes, run together; the two outcomes.
std::pair<Error, Error> handshake(asio::io_context& ctx, Pair& p) {
  std::optional<Error> a, b;
  asio::co_spawn(ctx, p.server->Handshake(), [&](std::exception_ptr, Error e) { a = e; });
  asio::co_spawn(ctx, p.client->Handshake(), [&](std::exception_ptr, Error e) { b = e; });
  ctx.restart();
  while (!a || !b) ctx.run_one();
  return {*a, *b};
}

asio::awaitable<std::string> readAll(NetConn& c, std::size_t n, std::size_t chunk) {
  std::string out;
  std::vector<char> buf(chunk);
  while (out.size() < n) {
    auto r = co_await c.ReadSome(asio::buffer(buf));
    if (!r) break;
    out.append(buf.data(), *r);
  }
  co_return out;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(TlsConn, HandshakeAgreesOnTls13AndHttp11) {
  CertFiles files("one");
  asio::io_context ctx;
  auto p = makePair(ctx, files);
  auto [s, c] = handshake(ctx, p);
  ASSERT_TRUE(s.Ok()) << s.Message();
  ASSERT_TRUE(c.Ok()) << c.Message();
  EXPECT_EQ(p.server->Protocol(), "http/1.1");
}

TEST(TlsConn, AClientRefusesACertificateForAnotherName) {
  CertFiles files("one");
  asio::io_context ctx;
  auto p = makePair(ctx, files, "127.0.0.2");
  auto [s, c] = handshake(ctx, p);
  EXPECT_FALSE(s.Ok());
  ASSERT_FALSE(c.Ok());
  EXPECT_NE(c.Message().find("certificate verify failed"), std::string::npos) << c.Message();
}

// Writes come in many layouts (one large buffer, header-and-payload pairs,
// many small pieces) and go out through TryWrite and then Write for what
// it left, as the WebSocket writer does; the reader takes them in chunks
// smaller than a record. Every byte must arrive once and in order.
TEST(TlsConn, PartialWritesAndPiecewiseReadsKeepEveryByte) {
  struct layout {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t readChunk;
  };
  const std::vector<layout> layouts = {
      {"one large buffer", {300000}, 1000},
      {"header and payload", {2, 125, 4, 70000, 10, 16384, 14, 16383}, 777},
      {"many small pieces", std::vector<std::size_t>(3000, 13), 64},
      {"exactly records", {16384, 16384, 16384}, 16384},
  };
  CertFiles files("one");
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    asio::io_context ctx;
    auto p = makePair(ctx, files);
    auto [s, c] = handshake(ctx, p);
    ASSERT_TRUE(s.Ok() && c.Ok()) << s.Message() << c.Message();

    std::size_t total = 0;
    for (auto n : l.sizes) total += n;
    const std::string data = pattern(total);
    std::vector<asio::const_buffer> bufs;
    std::size_t off = 0;
    for (auto n : l.sizes) {
      bufs.emplace_back(data.data() + off, n);
      off += n;
    }
    std::optional<std::string> got;
    asio::co_spawn(ctx, readAll(*p.server, total, l.readChunk), [&](std::exception_ptr, std::string s) { got = s; });
    Error err;
    const std::size_t now = p.client->TryWrite(bufs, err);
    ASSERT_TRUE(err.Ok()) << err.Message();
    ASSERT_LT(now, total);  // the small socket buffers cannot take it all
    std::vector<asio::const_buffer> rest;
    std::size_t skip = now;
    for (auto b : bufs) {
      const std::size_t k = std::min(skip, b.size());
      skip -= k;
      b += k;
      if (b.size() > 0) rest.push_back(b);
    }
    std::optional<Error> wrote;
    asio::co_spawn(ctx, p.client->Write(rest), [&](std::exception_ptr, Error e) { wrote = e; });
    ctx.restart();
    while (!got || !wrote) ctx.run_one();
    ASSERT_TRUE(wrote->Ok()) << wrote->Message();
    ASSERT_EQ(got->size(), total);
    EXPECT_TRUE(*got == data);
  }
}

// A reader that waits without a buffer is told of a record, and TryRead
// then takes it; with nothing more there, TryRead gives 0 and no error.
TEST(TlsConn, WhenReadableThenTryRead) {
  CertFiles files("one");
  asio::io_context ctx;
  auto p = makePair(ctx, files);
  auto [s, c] = handshake(ctx, p);
  ASSERT_TRUE(s.Ok() && c.Ok());
  struct listener : ReadableListener {
    std::optional<Error> told;
    void OnReadable(Error e) override { told = e; }
  } l;
  p.server->WhenReadable(l);
  ctx.restart();
  ctx.poll();
  ASSERT_FALSE(l.told);
  const std::string msg = "hello";
  const asio::const_buffer b = asio::buffer(msg);
  ASSERT_TRUE(Await(ctx, p.client->Write({&b, 1})).Ok());
  ctx.restart();
  while (!l.told) ctx.run_one();
  ASSERT_TRUE(l.told->Ok());
  char buf[64];
  Error err;
  std::size_t n = 0;
  // The record may come in pieces over the small socket: wait for the rest.
  while ((n = p.server->TryRead(asio::buffer(buf), err)) == 0 && err.Ok()) {
    ASSERT_TRUE(Await(ctx, p.server->WaitReadable()).Ok());
  }
  ASSERT_TRUE(err.Ok()) << err.Message();
  EXPECT_EQ(std::string(buf, n), "hello");
  EXPECT_EQ(p.server->TryRead(asio::buffer(buf), err), 0u);
  EXPECT_TRUE(err.Ok());
}

// A handshake, a read and a write each end at their deadline; the other
// direction goes on.
TEST(TlsConn, DeadlinesEndHandshakesReadsAndWrites) {
  CertFiles files("one");
  {
    // A peer that never speaks: the server's handshake times out.
    asio::io_context ctx;
    auto p = makePair(ctx, files);
    p.server->SetReadDeadline(Clock::now() + 20ms);
    p.server->SetWriteDeadline(Clock::now() + 20ms);
    const Error e = Await(ctx, p.server->Handshake());
    ASSERT_TRUE(e.Is<NetError>()) << e.Message();
    EXPECT_TRUE(e.As<NetError>()->Timeout());
  }
  asio::io_context ctx;
  auto p = makePair(ctx, files);
  auto [s, c] = handshake(ctx, p);
  ASSERT_TRUE(s.Ok() && c.Ok());
  char buf[8];
  p.server->SetReadDeadline(Clock::now() + 20ms);
  auto r = Await(ctx, p.server->ReadSome(asio::buffer(buf)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().As<NetError>()->Timeout());
  const std::string msg = "w";
  const asio::const_buffer wb = asio::buffer(msg);
  EXPECT_TRUE(Await(ctx, p.server->Write({&wb, 1})).Ok());

  // Nobody reads the client: a large write fills the socket and waits.
  const std::string big(4 * 1024 * 1024, 'x');
  const asio::const_buffer bb = asio::buffer(big);
  p.server->SetWriteDeadline(Clock::now() + 20ms);
  const Error w = Await(ctx, p.server->Write({&bb, 1}));
  ASSERT_TRUE(w.Is<NetError>()) << w.Message();
  EXPECT_TRUE(w.As<NetError>()->Timeout());
  EXPECT_EQ(Await(ctx, readAll(*p.client, 1, 8)), "w");
}

// Close ends a pending read at once; the peer gets close_notify and sees
// the end of the stream; bytes handed back with Unread come first.
TEST(TlsConn, CloseAndUnread) {
  CertFiles files("one");
  asio::io_context ctx;
  auto p = makePair(ctx, files);
  auto [s, c] = handshake(ctx, p);
  ASSERT_TRUE(s.Ok() && c.Ok());
  p.client->Unread("pre");
  const std::string msg = "-after";
  const asio::const_buffer wb = asio::buffer(msg);
  ASSERT_TRUE(Await(ctx, p.server->Write({&wb, 1})).Ok());
  EXPECT_EQ(Await(ctx, readAll(*p.client, 9, 4)), "pre-after");

  std::optional<Result<std::size_t>> res;
  char buf[8];
  asio::co_spawn(ctx, p.server->ReadSome(asio::buffer(buf)),
                 [&](std::exception_ptr, Result<std::size_t> r) { res.emplace(std::move(r)); });
  ctx.restart();
  ctx.poll();
  ASSERT_FALSE(res);
  EXPECT_TRUE(p.server->Close().Ok());
  ctx.run();
  ASSERT_TRUE(res && !*res);
  EXPECT_FALSE(res->error().As<NetError>()->Timeout());
  auto end = Await(ctx, p.client->ReadSome(asio::buffer(buf)));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error() == ErrEOF) << end.error().Message();
  Error err;
  EXPECT_EQ(p.server->TryWrite({&wb, 1}, err), 0u);
  EXPECT_FALSE(err.Ok());
}

// A changed pair is taken at the next reload; a pair that does not load is
// the error, the pair in use stays, and it is not tried again unchanged.
TEST(TlsServerContext, RefreshTakesAChangedPairAndKeepsTheOldOneForABadOne) {
  CertFiles files("one");
  auto t = TlsServerContext::Load(files.cert, files.key, 0ns);
  ASSERT_TRUE(t) << t.error().Message();
  TlsServerContext& tls = **t;
  const SslCtxPtr first = tls.Current();
  auto r = tls.Reload();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(tls.Current(), first);

  const std::string newCert = (files.dir / "new.pem").string(), newKey = (files.dir / "new.key").string();
  CertFiles::Write("two", newCert, newKey);
  std::filesystem::rename(newCert, files.cert);
  std::filesystem::rename(newKey, files.key);
  r = tls.Reload();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  const SslCtxPtr second = tls.Current();
  EXPECT_NE(second, first);

  // Only the certificate is new: it does not match the key.
  CertFiles::Write("three", newCert, newKey);
  std::filesystem::rename(newCert, files.cert);
  r = tls.Reload();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("is not the certificate"), std::string::npos) << r.error().Message();
  EXPECT_EQ(tls.Current(), second);
  r = tls.Reload();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  std::ofstream(files.key) << "not a key\n";
  r = tls.Reload();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(files.key), std::string::npos) << r.error().Message();
  EXPECT_EQ(tls.Current(), second);

  // A FIFO in place of the certificate is refused without a read (which
  // would wait for a writer for ever), at a reload and at a start.
  CertFiles::Write("two", newCert, newKey);
  std::filesystem::rename(newKey, files.key);
  std::filesystem::remove(files.cert);
  ASSERT_EQ(::mkfifo(files.cert.c_str(), 0600), 0);
  r = tls.Reload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "TLS: certificate " + files.cert + ": not a regular file");
  EXPECT_EQ(tls.Current(), second);
  auto fifo = TlsServerContext::Load(files.cert, files.key);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "TLS: certificate " + files.cert + ": not a regular file");
  std::filesystem::remove(files.cert);
  EXPECT_FALSE(TlsServerContext::Load(files.cert, files.key));
  EXPECT_FALSE(TlsServerContext::Load(files.cert, ""));
}

}  // namespace
}  // namespace qf::net
