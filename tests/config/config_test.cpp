/*
 * Tests how the gateway's settings come together from the JSON file, the environment and the
 * credential and key files. ConfigTest writes a config.json into a directory of its own, sets
 * variables and runs a Loader; the tests then read the decoded Config, the error text or the
 * warnings. Loading only decodes: defaults appear when a copy is validated,
 * external::LoadCredentials reads the files that the backend settings name, and LoadKeys reads the
 * two token keys. KeysTest covers that last step with key texts made once for the suite.
 * Environment variables are process-wide, so what a test sets must be removed again.
 */
#include "config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "lib/configuration/configuration.hpp"
#include "lib/util/jwt/keys.hpp"
#include "lib/tls/certs.hpp"

namespace qf::app::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Settings = qf::gateway::rpc::settings::ServerHandlers;

// The levels of the decoded settings that the checks read.
const qf::server::ServerHandlers& Base(const Settings& s) { return s.Web.Socket.Server; }
const qf::server::socket::ReadWriteHandlers& ReadWrite(const Settings& s) { return s.Web.Socket.ReadWrite; }

// Gives each test an empty directory for its config.json and takes back the environment variables
// set through Env, so that the tests can share one process in any order.
class ConfigTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name over the X's, so the template is a writable array and not a
  // pointer to a literal. The prefix variable is cleared as well, since one inherited from the
  // caller's shell would change which variable names count.
  void SetUp() override {
    char tmpl[] = "/tmp/qf-cfg-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::unsetenv("CONFIG_ENV_PREFIX");
  }
  // Runs also after a failed ASSERT, so an early return from a test body leaves neither variables
  // nor files behind.
  void TearDown() override {
    for (const auto& v : vars_) ::unsetenv(v.c_str());
    fs::remove_all(dir_);
  }
  // Writes the text as config.json and loads it with a new Loader; a second call in the same test
  // replaces the file. The temporary stream is destroyed at the end of its statement, which
  // flushes and closes the file before the Loader opens it. The returned Error is true in a
  // condition when something failed, hence the ASSERT_FALSE around loads that must succeed.
  Error Load(Config& c, const std::string& json) {
    std::ofstream(dir_ / "config.json") << json;
    qf::configuration::Loader l;
    if (auto err = l.SetConfigPath(dir_.string())) return err;
    return l.Load(c, {(dir_ / "config.json").string()});
  }
  // Sets the variable, over an existing value too, and notes its name for TearDown. It stays set
  // for later loads in the same test.
  void Env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    vars_.push_back(name);
  }
  fs::path dir_;
  std::vector<std::string> vars_;
};

// Within a section the numbers differ from one another, so a value decoded into the wrong field
// shows up.
TEST_F(ConfigTest, EveryKeyOfTheFile) {
  Config c;
  // The section key has a capital S here and a small one in the other tests; both reach
  // ServerHandler.
  ASSERT_FALSE(Load(c, R"({
    "ServerHandler": {
      "name": "gw", "network": "tcp4", "address": "127.0.0.1:8080", "concurrency": 10,
      "keepAlive": 1, "handshakeTimeout": 2, "maxHandshakesPerAddress": 12, "maxMessageSize": 9223372036854775807,
      "readBufferSize": 3, "writeBufferSize": 4, "readTimeout": 5, "writeTimeout": 6,
      "pongTimeout": 7, "pingTimeout": 8, "pingPeriod": 9, "enableCompression": true,
      "maxQueuedBytes": 1048576, "maxSessionsPerMember": 13, "requestRate": 14, "requestBurst": 15},
    "external": {
      "grpc": {"network": "tcp", "address": "g:1", "maxConcurrentCalls": 8, "callTimeout": 10,
               "tls": {"caFile": "/ca.pem", "certFile": "/gw.pem", "keyFile": "/gw.key", "serverName": "api"}},
      "redis": {"network": "unix", "address": "/r.sock", "username": "gw", "password": "pw",
                "passwordFile": "/pw", "tls": {"caFile": "/redis-ca.pem"}}},
    "admin": {"address": "127.0.0.1:9090", "drainDelay": 11},
    "memberToken": {"issuer": "https://issuer.example", "audience": "gateway", "requireExp": true, "leeway": 12,
                    "closeAtExpiry": true, "keyCheckInterval": 13}})"));
  ASSERT_TRUE(c.ServerHandler);
  const Settings& s = *c.ServerHandler;
  EXPECT_EQ(Base(s).Name, "gw");
  EXPECT_EQ(Base(s).Connection.Network, "tcp4");
  EXPECT_EQ(Base(s).Connection.Address, "127.0.0.1:8080");
  EXPECT_EQ(Base(s).Connection.Concurrency, 10);
  // A bare number in the file is a count of nanoseconds, so 1 becomes 1ns.
  EXPECT_EQ(Base(s).Connection.KeepAlive, 1ns);
  EXPECT_EQ(Base(s).Connection.HandshakeTimeout, 2ns);
  EXPECT_EQ(Base(s).Connection.MaxHandshakesPerAddress, 12);
  // 9223372036854775807 is the largest int64; a number passed through a double would be rounded to
  // 2^63 and no longer fit.
  EXPECT_EQ(ReadWrite(s).Base.MaxMessageSize, INT64_MAX);
  EXPECT_EQ(ReadWrite(s).Base.ReadBufferSize, 3);
  EXPECT_EQ(ReadWrite(s).Base.WriteBufferSize, 4);
  EXPECT_EQ(ReadWrite(s).Base.ReadTimeout, 5ns);
  EXPECT_EQ(ReadWrite(s).Base.WriteTimeout, 6ns);
  EXPECT_EQ(ReadWrite(s).PongTimeout, 7ns);
  EXPECT_EQ(ReadWrite(s).PingTimeout, 8ns);
  EXPECT_EQ(ReadWrite(s).PingPeriod, 9ns);
  EXPECT_TRUE(ReadWrite(s).EnableCompression);
  EXPECT_EQ(ReadWrite(s).MaxQueuedBytes, 1048576);
  EXPECT_EQ(s.MaxSessionsPerMember, 13);
  EXPECT_EQ(s.RequestRate, 14);
  EXPECT_EQ(s.RequestBurst, 15);
  ASSERT_TRUE(c.External);
  ASSERT_TRUE(c.External->GRPC);
  EXPECT_EQ(c.External->GRPC->Address, "g:1");
  EXPECT_EQ(c.External->GRPC->MaxConcurrentCalls, 8);
  EXPECT_EQ(c.External->GRPC->CallTimeout, 10ns);
  ASSERT_TRUE(c.External->GRPC->TLS);
  EXPECT_EQ(c.External->GRPC->TLS->CAFile, "/ca.pem");
  EXPECT_EQ(c.External->GRPC->TLS->CertFile, "/gw.pem");
  EXPECT_EQ(c.External->GRPC->TLS->KeyFile, "/gw.key");
  EXPECT_EQ(c.External->GRPC->TLS->ServerName, "api");
  ASSERT_TRUE(c.External->Redis);
  EXPECT_EQ(c.External->Redis->Network, "unix");
  EXPECT_EQ(c.External->Redis->Username, "gw");
  EXPECT_EQ(c.External->Redis->Password, "pw");
  EXPECT_EQ(c.External->Redis->PasswordFile, "/pw");
  ASSERT_TRUE(c.External->Redis->TLS);
  EXPECT_EQ(c.External->Redis->TLS->CAFile, "/redis-ca.pem");
  EXPECT_EQ(c.External->Redis->TLS->CA, "");  // the files are read later, by LoadCredentials
  EXPECT_FALSE(c.External->Kafka);  // a missing section stays absent
  ASSERT_TRUE(c.Admin);
  EXPECT_EQ(c.Admin->Address, "127.0.0.1:9090");
  EXPECT_EQ(c.Admin->DrainDelay, 11ns);
  ASSERT_TRUE(c.MemberToken);
  EXPECT_EQ(c.MemberToken->Issuer, "https://issuer.example");
  EXPECT_EQ(c.MemberToken->Audience, "gateway");
  EXPECT_TRUE(c.MemberToken->RequireExp);
  EXPECT_EQ(c.MemberToken->Leeway, 12ns);
  EXPECT_TRUE(c.MemberToken->CloseAtExpiry);
  EXPECT_EQ(c.MemberToken->KeyCheckInterval, 13ns);
  // The keys are no part of the JSON file; LoadKeys fills these two in.
  EXPECT_FALSE(c.VerifyKeys);
  EXPECT_FALSE(c.SignKey);
}

TEST_F(ConfigTest, MinimalSectionGetsDefaultsOnlyInAValidatedCopy) {
  Config c;
  ASSERT_FALSE(Load(c, R"({"serverHandler": {"network": "tcp", "address": ":8080"}, "external": {}})"));
  ASSERT_TRUE(c.ServerHandler);
  // Validate fills defaults into the object it is called on, which is why a copy is taken: the
  // original must still show 0 for the concurrency afterwards, while the copy shows 262144.
  Settings copy = *c.ServerHandler;
  EXPECT_FALSE(copy.Validate());
  EXPECT_EQ(Base(copy).Connection.Concurrency, 262144);
  EXPECT_EQ(Base(copy).Name, "Server");
  EXPECT_EQ(ReadWrite(copy).Base.MaxMessageSize, 4096);
  EXPECT_EQ(ReadWrite(copy).PingPeriod, 9s);
  EXPECT_EQ(ReadWrite(copy).PingTimeout, 10s);
  EXPECT_EQ(ReadWrite(copy).PongTimeout, 60s);
  EXPECT_FALSE(ReadWrite(copy).EnableCompression);
  EXPECT_EQ(Base(*c.ServerHandler).Connection.Concurrency, 0);  // the loaded record is untouched
}

TEST_F(ConfigTest, WrongTypesInTheFile) {
  // Each error names the JSON type found, the dotted path of the field and the type wanted. An int
  // must be written as an integer, so 1.0 is refused although its value is whole, and a duration
  // in the file must be a number, so "5s" is refused although an environment variable may say it.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"serverHandler": {"readTimeout": "5s"}})",
       "json: cannot unmarshal string into field \"serverHandler.readTimeout\" of type duration"},
      {R"({"serverHandler": {"concurrency": 1.0}})",
       "json: cannot unmarshal number 1.0 into field \"serverHandler.concurrency\" of type int"},
      {R"({"serverHandler": {"enableCompression": 1}})",
       "json: cannot unmarshal number 1 into field \"serverHandler.enableCompression\" of type bool"},
      {R"({"external": {"redis": {"address": 6379}}})",
       "json: cannot unmarshal number 6379 into field \"external.redis.address\" of type string"},
      // A password is never shown, not even one mistyped as a number.
      {R"({"external": {"redis": {"password": 918273645}}})",
       "json: cannot unmarshal number (not shown) into field \"external.redis.password\" of type string"},
      {R"({"serverHandler": "tcp"})",
       "json: cannot unmarshal string into field \"serverHandler\" of type ServerHandlers"},
  };
  const std::string file = (dir_ / "config.json").string();
  for (const auto& [json, error] : cases) {
    Config c;
    EXPECT_EQ(Load(c, json).Message(), file + ": " + error) << json;
  }
  Config broken;
  // 65 characters come before the inner closing brace, the last of them the trailing comma, and in
  // JSON a brace may not follow a comma.
  EXPECT_EQ(Load(broken, R"({"serverHandler": {"network": "tcp", "address": "127.0.0.1:8080",}})").Message(),
            file + ": json: syntax error at offset 65");
  Config c;
  // A null section counts as absent, not as an empty one and not as an error.
  ASSERT_FALSE(Load(c, R"({"serverHandler": null, "external": null})"));
  EXPECT_FALSE(c.ServerHandler);
  EXPECT_FALSE(c.External);
}

// Every variable name operators use, long and short, each set alone over a
// file with every section present.
TEST_F(ConfigTest, EnvironmentNames) {
  // A long name spells out the nesting of the settings types, a short one only the section and the
  // key. For the network, CH + "NETWORK" gives
  // P_SERVERHANDLER_SERVERHANDLERS_SERVERHANDLERS_SERVERHANDLERS_CONNECTIONHANDLERS_NETWORK and S
  // + "NETWORK" gives P_SERVERHANDLER_NETWORK.
  const std::string SH = "P_SERVERHANDLER_SERVERHANDLERS_SERVERHANDLERS_";
  const std::string CH = SH + "SERVERHANDLERS_CONNECTIONHANDLERS_";
  const std::string RW = SH + "READWRITEHANDLERS_";
  const std::string BRW = RW + "READWRITEHANDLERS_";
  const std::string S = "P_SERVERHANDLER_";
  using Check = std::function<bool(const Config&)>;
  // `brief` is empty where `var` is the only name. `check` says whether the field holds the value,
  // and must be false for the field's untouched state, because the test also runs it on a load
  // without the variable.
  struct Case {
    std::string var, brief, value;
    Check check;
  };
  // Durations may be given with units or as a bare count of nanoseconds: "1m30s" is 90s, and
  // "1500000000" is 1500ms. Lists are written in brackets, as in "[r1:7000, r2:7000]". The
  // listener's TLS section is TLSCONFIG_ in the long name and TLS_ in the short one.
  const Case cases[] = {
      {CH + "NETWORK", S + "NETWORK", "unix", [](const Config& c) { return Base(*c.ServerHandler).Connection.Network == "unix"; }},
      {CH + "ADDRESS", S + "ADDRESS", "127.0.0.1:9",
       [](const Config& c) { return Base(*c.ServerHandler).Connection.Address == "127.0.0.1:9"; }},
      {CH + "CONCURRENCY", S + "CONCURRENCY", "12", [](const Config& c) { return Base(*c.ServerHandler).Connection.Concurrency == 12; }},
      {CH + "KEEPALIVE", S + "KEEPALIVE", "1m30s", [](const Config& c) { return Base(*c.ServerHandler).Connection.KeepAlive == 90s; }},
      {CH + "HANDSHAKETIMEOUT", S + "HANDSHAKETIMEOUT", "250ms",
       [](const Config& c) { return Base(*c.ServerHandler).Connection.HandshakeTimeout == 250ms; }},
      {CH + "MAXHANDSHAKESPERADDRESS", S + "MAXHANDSHAKESPERADDRESS", "7",
       [](const Config& c) { return Base(*c.ServerHandler).Connection.MaxHandshakesPerAddress == 7; }},
      {CH + "TLSCONFIG_CERTFILE", S + "TLS_CERTFILE", "/etc/qf/cert.pem",
       [](const Config& c) { return Base(*c.ServerHandler).Connection.TLSConfig->CertFile == "/etc/qf/cert.pem"; }},
      {CH + "TLSCONFIG_KEYFILE", S + "TLS_KEYFILE", "/etc/qf/key.pem",
       [](const Config& c) { return Base(*c.ServerHandler).Connection.TLSConfig->KeyFile == "/etc/qf/key.pem"; }},
      {SH + "SERVERHANDLERS_NAME", S + "NAME", "edge", [](const Config& c) { return Base(*c.ServerHandler).Name == "edge"; }},
      {BRW + "MAXMESSAGESIZE", S + "MAXMESSAGESIZE", "65536",
       [](const Config& c) { return ReadWrite(*c.ServerHandler).Base.MaxMessageSize == 65536; }},
      {BRW + "READBUFFERSIZE", S + "READBUFFERSIZE", "1024",
       [](const Config& c) { return ReadWrite(*c.ServerHandler).Base.ReadBufferSize == 1024; }},
      {BRW + "WRITEBUFFERSIZE", S + "WRITEBUFFERSIZE", "2048",
       [](const Config& c) { return ReadWrite(*c.ServerHandler).Base.WriteBufferSize == 2048; }},
      {BRW + "READTIMEOUT", S + "READTIMEOUT", "5s", [](const Config& c) { return ReadWrite(*c.ServerHandler).Base.ReadTimeout == 5s; }},
      {BRW + "WRITETIMEOUT", S + "WRITETIMEOUT", "1500000000",
       [](const Config& c) { return ReadWrite(*c.ServerHandler).Base.WriteTimeout == 1500ms; }},
      {RW + "PONGTIMEOUT", S + "PONGTIMEOUT", "2m", [](const Config& c) { return ReadWrite(*c.ServerHandler).PongTimeout == 120s; }},
      {RW + "PINGTIMEOUT", S + "PINGTIMEOUT", "20s", [](const Config& c) { return ReadWrite(*c.ServerHandler).PingTimeout == 20s; }},
      {RW + "PINGPERIOD", S + "PINGPERIOD", "1h", [](const Config& c) { return ReadWrite(*c.ServerHandler).PingPeriod == 1h; }},
      {RW + "ENABLECOMPRESSION", S + "ENABLECOMPRESSION", "true",
       [](const Config& c) { return ReadWrite(*c.ServerHandler).EnableCompression; }},
      {RW + "MAXQUEUEDBYTES", S + "MAXQUEUEDBYTES", "1048576",
       [](const Config& c) { return ReadWrite(*c.ServerHandler).MaxQueuedBytes == 1048576; }},
      {S + "MAXSESSIONSPERMEMBER", "", "4",
       [](const Config& c) { return c.ServerHandler->MaxSessionsPerMember == 4; }},
      {S + "REQUESTRATE", "", "20", [](const Config& c) { return c.ServerHandler->RequestRate == 20; }},
      {S + "REQUESTBURST", "", "40", [](const Config& c) { return c.ServerHandler->RequestBurst == 40; }},
      // The backend and admin sections have no levels: one name each.
      {"P_EXTERNAL_GRPC_NETWORK", "", "tcp6", [](const Config& c) { return c.External->GRPC->Network == "tcp6"; }},
      {"P_EXTERNAL_GRPC_ADDRESS", "", "g:2", [](const Config& c) { return c.External->GRPC->Address == "g:2"; }},
      {"P_EXTERNAL_GRPC_MAXCONCURRENTCALLS", "", "4",
       [](const Config& c) { return c.External->GRPC->MaxConcurrentCalls == 4; }},
      {"P_EXTERNAL_GRPC_CALLTIMEOUT", "", "3s", [](const Config& c) { return c.External->GRPC->CallTimeout == 3s; }},
      {"P_EXTERNAL_KAFKA_NETWORK", "", "tcp", [](const Config& c) { return c.External->Kafka->Network == "tcp"; }},
      {"P_EXTERNAL_KAFKA_ADDRESS", "", "k:9092", [](const Config& c) { return c.External->Kafka->Address == "k:9092"; }},
      {"P_EXTERNAL_REDIS_NETWORK", "", "unix", [](const Config& c) { return c.External->Redis->Network == "unix"; }},
      {"P_EXTERNAL_REDIS_ADDRESS", "", "r:6379", [](const Config& c) { return c.External->Redis->Address == "r:6379"; }},
      {"P_EXTERNAL_REDIS_USERNAME", "", "gw", [](const Config& c) { return c.External->Redis->Username == "gw"; }},
      {"P_EXTERNAL_REDIS_PASSWORD", "", "s3cret", [](const Config& c) { return c.External->Redis->Password == "s3cret"; }},
      {"P_EXTERNAL_REDIS_PASSWORDFILE", "", "/run/secrets/redis",
       [](const Config& c) { return c.External->Redis->PasswordFile == "/run/secrets/redis"; }},
      {"P_EXTERNAL_REDIS_TLS_CAFILE", "", "/ca.pem", [](const Config& c) { return c.External->Redis->TLS->CAFile == "/ca.pem"; }},
      {"P_EXTERNAL_REDIS_TLS_CERTFILE", "", "/c.pem", [](const Config& c) { return c.External->Redis->TLS->CertFile == "/c.pem"; }},
      {"P_EXTERNAL_REDIS_TLS_KEYFILE", "", "/c.key", [](const Config& c) { return c.External->Redis->TLS->KeyFile == "/c.key"; }},
      {"P_EXTERNAL_REDIS_TLS_SERVERNAME", "", "redis.internal",
       [](const Config& c) { return c.External->Redis->TLS->ServerName == "redis.internal"; }},
      {"P_EXTERNAL_REDIS_CLUSTER_ADDRESSES", "", "[r1:7000, r2:7000]",
       [](const Config& c) { return c.External->Redis->Cluster.Addresses == std::vector<std::string>{"r1:7000", "r2:7000"}; }},
      {"P_EXTERNAL_REDIS_SENTINEL_MASTERNAME", "", "pushes",
       [](const Config& c) { return c.External->Redis->Sentinel.MasterName == "pushes"; }},
      {"P_EXTERNAL_REDIS_SENTINEL_ADDRESSES", "", "[s1:26379]",
       [](const Config& c) { return c.External->Redis->Sentinel.Addresses == std::vector<std::string>{"s1:26379"}; }},
      {"P_EXTERNAL_REDIS_SENTINEL_PASSWORD", "", "s3cret",
       [](const Config& c) { return c.External->Redis->Sentinel.Password == "s3cret"; }},
      {"P_EXTERNAL_REDIS_ROUTING", "", "member", [](const Config& c) { return c.External->Redis->MemberRouting(); }},
      {"P_EXTERNAL_GRPC_TLS_CAFILE", "", "/ca.pem", [](const Config& c) { return c.External->GRPC->TLS->CAFile == "/ca.pem"; }},
      {"P_EXTERNAL_GRPC_TLS_CERTFILE", "", "/c.pem", [](const Config& c) { return c.External->GRPC->TLS->CertFile == "/c.pem"; }},
      {"P_EXTERNAL_GRPC_TLS_KEYFILE", "", "/c.key", [](const Config& c) { return c.External->GRPC->TLS->KeyFile == "/c.key"; }},
      {"P_EXTERNAL_GRPC_TLS_SERVERNAME", "", "api.internal",
       [](const Config& c) { return c.External->GRPC->TLS->ServerName == "api.internal"; }},
      {"P_ADMIN_ADDRESS", "", "127.0.0.1:9090", [](const Config& c) { return c.Admin->Address == "127.0.0.1:9090"; }},
      {"P_ADMIN_DRAINDELAY", "", "15s", [](const Config& c) { return c.Admin->DrainDelay == 15s; }},
      {"P_MEMBERTOKEN_ISSUER", "", "iss", [](const Config& c) { return c.MemberToken->Issuer == "iss"; }},
      {"P_MEMBERTOKEN_AUDIENCE", "", "aud", [](const Config& c) { return c.MemberToken->Audience == "aud"; }},
      {"P_MEMBERTOKEN_REQUIREEXP", "", "true", [](const Config& c) { return c.MemberToken->RequireExp; }},
      {"P_MEMBERTOKEN_LEEWAY", "", "30s", [](const Config& c) { return c.MemberToken->Leeway == 30s; }},
      {"P_MEMBERTOKEN_CLOSEATEXPIRY", "", "true", [](const Config& c) { return c.MemberToken->CloseAtExpiry; }},
      {"P_MEMBERTOKEN_KEYCHECKINTERVAL", "", "5s",
       [](const Config& c) { return c.MemberToken->KeyCheckInterval == 5s; }},
  };
  // The file has each optional section the variables address, left empty. A variable for a single
  // field does not bring an absent section into being, and the checks go straight through the
  // section pointers, so a missing one would be a null dereference.
  const char* all =
      R"({"serverHandler": {"tls": {}}, "external": {"grpc": {"tls": {}}, "kafka": {}, "redis": {"tls": {}}}, "admin": {},
          "memberToken": {}})";
  Env("CONFIG_ENV_PREFIX", "P");
  for (const auto& c : cases) {
    for (const std::string& var : {c.var, c.brief}) {
      if (var.empty()) continue;
      SCOPED_TRACE(var + "=" + c.value);
      ::setenv(var.c_str(), c.value.c_str(), 1);
      Config cfg;
      // The variable is gone again before the error is looked at, so a failing ASSERT cannot leave
      // it set for the tests that follow; it was not set through Env, and TearDown does not know
      // it.
      Error err = Load(cfg, all);
      ::unsetenv(var.c_str());
      ASSERT_FALSE(err) << err.Message();
      EXPECT_TRUE(c.check(cfg));
    }
    // Without the variable the same file leaves the field zero.
    Config plain;
    ASSERT_FALSE(Load(plain, all));
    // Proves that the passing check above came from the variable and not from a default or the
    // file.
    EXPECT_FALSE(c.check(plain));
  }
}

TEST_F(ConfigTest, TheLongNameWinsOverTheShortOne) {
  Env("CONFIG_ENV_PREFIX", "QF");
  const std::string lng = "QF_SERVERHANDLER_SERVERHANDLERS_SERVERHANDLERS_SERVERHANDLERS_CONNECTIONHANDLERS_ADDRESS";
  // Three sources give three ports: 1 from the long name, 2 from the short one, 3 from the file.
  // The result must be port 1, and the warning names both variables but neither value.
  Env(lng, "127.0.0.1:1");
  Env("QF_SERVERHANDLER_ADDRESS", "127.0.0.1:2");
  // A Loader of the test's own, because Warnings() is asked of it after the load, and the
  // fixture's Load drops the one it makes.
  qf::configuration::Loader l;
  std::ofstream(dir_ / "config.json") << R"({"serverHandler": {"address": "127.0.0.1:3"}})";
  Config c;
  ASSERT_FALSE(l.Load(c, {(dir_ / "config.json").string()}));
  EXPECT_EQ(Base(*c.ServerHandler).Connection.Address, "127.0.0.1:1");
  EXPECT_EQ(l.Warnings(),
            std::vector<std::string>{"Config: " + lng + " and QF_SERVERHANDLER_ADDRESS are both set; " + lng + " is used"});
}

// Told once each, although the file is decoded twice: the loader has no
// configuration directory, so both look-ups find it.
TEST_F(ConfigTest, MistypedKeysAreToldNotTaken) {
  qf::configuration::Loader l;
  std::ofstream(dir_ / "config.json") << R"({"serverHandler": {"network": "tcp", "writeTimout": 10000000000,
      "maxMesageSize": 65536}, "external": {"redis": {"adress": "r:6379"}}, "admn": {"address": ":9090"}})";
  Config c;
  ASSERT_FALSE(l.Load(c, {(dir_ / "config.json").string()}));
  const std::string file = (dir_ / "config.json").string();
  // Unknown keys do not fail the load. Each is told by its dotted path, and an unknown section by
  // its own name only: "admn" is listed, its address key is not.
  EXPECT_EQ(l.Warnings(), (std::vector<std::string>{
                              "Config: unknown key \"serverHandler.writeTimout\" in " + file,
                              "Config: unknown key \"serverHandler.maxMesageSize\" in " + file,
                              "Config: unknown key \"external.redis.adress\" in " + file,
                              "Config: unknown key \"admn\" in " + file,
                          }));
  EXPECT_EQ(ReadWrite(*c.ServerHandler).Base.WriteTimeout, 0ns);  // ignored, as before
  EXPECT_FALSE(c.Admin);
}

TEST_F(ConfigTest, AdminAddress) {
  struct Case {
    std::string name, json;
    std::string want;  // the address, or a part of the error
    // False where AdminAddress must return an error; an empty `want` with true means no admin
    // listener.
    bool ok;
  };
  const Case cases[] = {
      {"no section: off", R"({"serverHandler": {"network": "tcp", "address": ":8080"}})", "", true},
      {"empty address: off", R"({"serverHandler": {"address": ":8080"}, "admin": {"address": ""}})", "", true},
      {"a port of its own", R"({"serverHandler": {"network": "tcp", "address": "127.0.0.1:8080"}, "admin": {"address": "127.0.0.1:9090"}})", "127.0.0.1:9090", true},
      {"any free port", R"({"serverHandler": {"network": "tcp", "address": "127.0.0.1:0"}, "admin": {"address": "127.0.0.1:0"}})", "127.0.0.1:0", true},
      {"members on a unix socket", R"({"serverHandler": {"network": "unix", "address": "/run/gw:8080"}, "admin": {"address": ":8080"}})", ":8080", true},
      {"the member port", R"({"serverHandler": {"network": "tcp", "address": "127.0.0.1:8080"}, "admin": {"address": "127.0.0.1:8080"}})",
       "Config: admin.address \"127.0.0.1:8080\" uses port 8080 of the member listener", false},
      {"the member port on another host", R"({"serverHandler": {"network": "tcp4", "address": ":8080"}, "admin": {"address": "127.0.0.2:8080"}})",
       "uses port 8080 of the member listener", false},
      {"no port", R"({"serverHandler": {"network": "tcp", "address": ":8080"}, "admin": {"address": "localhost"}})",
       "Config: admin.address \"localhost\": missing port in address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    ASSERT_FALSE(Load(cfg, c.json));
    auto got = AdminAddress(cfg);
    // An ASSERT, because the lines below read the value or the error, and each exists on one side
    // only.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().Message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    }
  }
}

// A variable named after a section holds the whole section as YAML, and unlike a field's variable
// it creates a section that the file lacks.
TEST_F(ConfigTest, WholeSectionFromOneVariable) {
  Env("CONFIG_ENV_PREFIX", "P");
  Env("P_EXTERNAL", R"(redis: {network: tcp, address: "r:6379"})");
  Env("P_EXTERNAL_REDIS_ADDRESS", "r:6380");  // the new section's own variables still apply
  Config c;
  ASSERT_FALSE(Load(c, R"({"serverHandler": {}})"));
  ASSERT_TRUE(c.External);
  ASSERT_TRUE(c.External->Redis);
  EXPECT_EQ(c.External->Redis->Network, "tcp");
  EXPECT_EQ(c.External->Redis->Address, "r:6380");
  EXPECT_FALSE(c.External->GRPC);

  // A tls section that the file does not have, as TLS is usually turned on
  // in a deployment's environment.
  Env("P_EXTERNAL_REDIS_TLS", "{cafile: /ca.pem, servername: redis.internal}");
  // P_EXTERNAL from above is still set, so the next load again starts from the redis section it
  // makes; TLS is then added to that, and CertFile to the TLS section.
  Env("P_EXTERNAL_REDIS_TLS_CERTFILE", "/gw.pem");
  Config t;
  ASSERT_FALSE(Load(t, R"({"serverHandler": {}})"));
  ASSERT_TRUE(t.External->Redis->TLS);
  EXPECT_EQ(t.External->Redis->TLS->CAFile, "/ca.pem");
  EXPECT_EQ(t.External->Redis->TLS->ServerName, "redis.internal");
  EXPECT_EQ(t.External->Redis->TLS->CertFile, "/gw.pem");
}

TEST_F(ConfigTest, EnvironmentWithoutPrefixAndBadValues) {
  // With no prefix every name begins with "_"; the mixed-case form is tried first.
  Env("_ServerHandler_ServerHandlers_ServerHandlers_ServerHandlers_Name", "mixed");
  // Both spellings are set with different values, so the result tells which was tried first.
  Env("_SERVERHANDLER_SERVERHANDLERS_SERVERHANDLERS_SERVERHANDLERS_NAME", "upper");
  Env("_EXTERNAL_KAFKA_ADDRESS", "ignored: the section is absent");
  Config c;
  // The file has an empty external section but no kafka in it, so the address has nothing to go
  // into and is dropped without an error.
  ASSERT_FALSE(Load(c, R"({"serverHandler": {}, "external": {}})"));
  EXPECT_EQ(Base(*c.ServerHandler).Name, "mixed");
  EXPECT_FALSE(c.External->Kafka);

  // A variable with a value that cannot be parsed fails the load. The message begins with the
  // variable's name and not with the file's path, which points the operator to the right place.
  Env("_SERVERHANDLER_SERVERHANDLERS_SERVERHANDLERS_READWRITEHANDLERS_PINGTIMEOUT", "soon");
  Config bad;
  EXPECT_EQ(Load(bad, R"({"serverHandler": {}})").Message(),
            "_SERVERHANDLER_SERVERHANDLERS_SERVERHANDLERS_READWRITEHANDLERS_PINGTIMEOUT: yaml: time: invalid duration "
            "\"soon\"");
}

// The files the backends' settings name: read at start, each error naming
// the setting and the file and never holding a secret.
TEST_F(ConfigTest, LoadCredentialsReadsTheFilesAndRefusesWhatDoesNotGoTogether) {
  const qf::testing::TestCA ca;
  const auto gw = ca.Issue("gw", "DNS:gw");
  // Two pairs from one CA, so that the key of one can be offered with the certificate of the
  // other.
  const auto other = ca.Issue("other", "DNS:other");
  const std::string dir = dir_.string();
  std::ofstream(dir_ / "pw-lf") << "s3cret\n";
  std::ofstream(dir_ / "pw-crlf") << "s3cret\r\n";
  std::ofstream(dir_ / "pw-bare") << "s3 cret";
  // A lone newline leaves nothing once trimmed, and is refused as empty instead of being taken as
  // an empty password.
  std::ofstream(dir_ / "pw-empty") << "\n";
  std::ofstream(dir_ / "junk.pem") << "no PEM block here\n";
  struct Case {
    // `redis` is the JSON of the external.redis section; `password` is what the section must hold
    // after a successful load.
    std::string name, redis, error, password;  // error "" when it loads
  };
  // Refused are files that cannot be used, settings that exclude each other, an unknown routing,
  // and settings that lack their partner, such as a username without a password or a certificate
  // without its key.
  const Case cases[] = {
      {"no credentials", R"({})", "", ""},
      {"password in the file", R"({"password": "s3cret"})", "", "s3cret"},
      {"password file, line end trimmed", R"({"passwordFile": ")" + dir + R"(/pw-lf"})", "", "s3cret"},
      {"password file, CRLF trimmed", R"({"passwordFile": ")" + dir + R"(/pw-crlf"})", "", "s3cret"},
      {"password file without a line end", R"({"passwordFile": ")" + dir + R"(/pw-bare"})", "", "s3 cret"},
      {"username and password", R"({"username": "gw", "passwordFile": ")" + dir + R"(/pw-lf"})", "", "s3cret"},
      {"missing password file", R"({"passwordFile": ")" + dir + R"(/nothing"})",
       "Config: external.redis.passwordFile: open " + dir + "/nothing: no such file or directory", ""},
      {"empty password file", R"({"passwordFile": ")" + dir + R"(/pw-empty"})",
       "Config: external.redis.passwordFile " + dir + "/pw-empty is empty", ""},
      {"both", R"({"password": "s3cret", "passwordFile": ")" + dir + R"(/pw-lf"})",
       "Config: external.redis.password and external.redis.passwordFile are both set; set one of them", ""},
      {"username alone", R"({"username": "gw"})",
       "Config: external.redis.username is set without a password (password or passwordFile)", ""},
      {"CA and a client pair", R"({"tls": {"caFile": ")" + ca.CA() + R"(", "certFile": ")" + gw.cert +
                                      R"(", "keyFile": ")" + gw.key + R"("}})",
       "", ""},
      {"missing CA file", R"({"tls": {"caFile": ")" + dir + R"(/nothing"}})",
       "Config: external.redis.tls.caFile: open " + dir + "/nothing: no such file or directory", ""},
      {"CA file without a certificate", R"({"tls": {"caFile": ")" + dir + R"(/junk.pem"}})",
       "Config: external.redis.tls.caFile " + dir + "/junk.pem: no PEM certificate in it", ""},
      {"certificate without key", R"({"tls": {"certFile": ")" + gw.cert + R"("}})",
       "Config: external.redis.tls.certFile and external.redis.tls.keyFile go together; only certFile is set", ""},
      {"key without certificate", R"({"tls": {"keyFile": ")" + gw.key + R"("}})",
       "Config: external.redis.tls.certFile and external.redis.tls.keyFile go together; only keyFile is set", ""},
      {"key of another certificate", R"({"tls": {"certFile": ")" + gw.cert + R"(", "keyFile": ")" + other.key + R"("}})",
       "Config: external.redis.tls.keyFile " + other.key + " is not the key of the certificate in " + gw.cert, ""},
      {"a certificate for a key", R"({"tls": {"certFile": ")" + gw.cert + R"(", "keyFile": ")" + gw.cert + R"("}})",
       "Config: external.redis.tls.keyFile " + gw.cert + ": no unencrypted PEM private key in it", ""},
      {"member routing on a cluster", R"({"routing": "member", "cluster": {"addresses": ["r1:7000"]}})", "", ""},
      {"unknown routing", R"({"routing": "members"})",
       "Config: external.redis.routing \"members\": neither broadcast nor member", ""},
      {"cluster and sentinel", R"({"cluster": {"addresses": ["r1:7000"]}, "sentinel": {"masterName": "m", "addresses": ["s:1"]}})",
       "Config: external.redis.cluster.addresses and external.redis.sentinel.addresses are both set; set one of them", ""},
      {"sentinel without a master name", R"({"sentinel": {"addresses": ["s:1"]}})",
       "Config: external.redis.sentinel.addresses is set without external.redis.sentinel.masterName", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    // Decoding succeeds in each case, the refused ones too: the files and the combinations are
    // first looked at in LoadCredentials.
    ASSERT_FALSE(Load(cfg, R"({"external": {"redis": )" + c.redis + "}}"));
    Error err = external::LoadCredentials(*cfg.External);
    EXPECT_EQ(err.Message(), c.error);
    // The planted password must not show in a message, not even when both password settings are
    // refused together.
    EXPECT_EQ(err.Message().find("s3cret"), std::string::npos);
    if (!c.error.empty()) continue;
    EXPECT_EQ(cfg.External->Redis->Password, c.password);
    // The one loading case with a TLS section gives a CA and a client pair, so CA, Cert and Key
    // are all filled. They hold the PEM text, while the fields ending in File hold the paths.
    if (const auto& tls = cfg.External->Redis->TLS) {
      EXPECT_NE(tls->CA.find("BEGIN CERTIFICATE"), std::string::npos);
      EXPECT_NE(tls->Cert.find("BEGIN CERTIFICATE"), std::string::npos);
      EXPECT_NE(tls->Key.find("PRIVATE KEY"), std::string::npos);
    }
  }

  // The central API's section follows the same rules, under its own name.
  Config cfg;
  ASSERT_FALSE(Load(cfg, R"({"external": {"grpc": {"tls": {"keyFile": ")" + gw.key + R"("}}}})"));
  EXPECT_EQ(external::LoadCredentials(*cfg.External).Message(),
            "Config: external.grpc.tls.certFile and external.grpc.tls.keyFile go together; only keyFile is set");
}

// Two RSA key pairs and an EC key, written as PEM once for the suite.
class KeysTest : public ::testing::Test {
 protected:
  // Generating RSA keys is slow, so it happens once and the tests share the texts. "a" and "b" are
  // RSA pairs and "ec" is a key of the wrong kind; the joined entries stand for key files with
  // several PEM blocks, the JWKS entries for the JSON form.
  static void SetUpTestSuite() {
    pems_ = new std::map<std::string, std::string>;
    // Turns a key into PEM through a memory BIO. A failed ASSERT in here leaves the lambda only,
    // not SetUpTestSuite, which would go on until a missing entry throws from pems_->at.
    auto write = [](const std::string& name, EVP_PKEY* key, bool priv) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
      const int ok = priv ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                          : PEM_write_bio_PUBKEY(bio.get(), key);
      ASSERT_EQ(ok, 1);
      char* data = nullptr;
      // `data` points into the BIO's own buffer, which need not end in a null, so the text is
      // copied with its length while `bio` still lives.
      const long len = BIO_get_mem_data(bio.get(), &data);
      (*pems_)[name] = std::string(data, static_cast<std::size_t>(len));
    };
    for (const char* pair : {"a", "b", "ec"}) {
      // The EC key is well-formed PEM but not RSA, which sets it apart from "junk", where there is
      // no PEM at all.
      EVP_PKEY* key = std::string(pair) == "ec" ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
      ASSERT_NE(key, nullptr);
      write(std::string(pair) + ".key", key, true);
      write(std::string(pair) + ".pub", key, false);
      // JWKs are made for the RSA pairs only, with the letter of the pair as kid. The helper gets
      // a duplicate, so `key` is still this loop's to free below.
      if (std::string(pair) != "ec") {
        (*pems_)[std::string(pair) + ".jwk"] = util::jwt::testing::JWK(util::jwt::testing::Own(EVP_PKEY_dup(key)),
                                                                       "\"kid\":\"" + std::string(pair) + "\"");
      }
      EVP_PKEY_free(key);
    }
    (*pems_)["junk"] = "no PEM block here\n";
    (*pems_)["a.pub+b.pub"] = pems_->at("a.pub") + pems_->at("b.pub");
    (*pems_)["a.pub+ec.pub"] = pems_->at("a.pub") + pems_->at("ec.pub");
    (*pems_)["jwks a b"] = "\n  {\"keys\": [" + pems_->at("a.jwk") + ", " + pems_->at("b.jwk") + "]}\n";
    (*pems_)["jwks b"] = R"({"keys":[)" + pems_->at("b.jwk") + "]}";
    (*pems_)["jwks broken"] = R"({"keys":[{"kty":"RSA","n":"AQAB"}]})";
  }
  static void TearDownTestSuite() { delete pems_; }

  void SetUp() override {
    char tmpl[] = "/tmp/qf-keys-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes one of the shared texts under the given file name, over what was there. An unknown text
  // name throws from at().
  void Put(std::string_view file, const std::string& pem) {
    std::ofstream(dir_ / file) << pems_->at(pem);
  }

  static std::map<std::string, std::string>* pems_;
  fs::path dir_;
};
std::map<std::string, std::string>* KeysTest::pems_ = nullptr;

TEST_F(KeysTest, EveryErrorNamesItsFileAndAPairMustBelongTogether) {
  struct Case {
    std::string priv, pub, error;  // "" for no file; error: "" when the pair loads
  };
  const std::string privFile = (dir_ / kPrivateKeyFile).string();
  const std::string pubFile = (dir_ / kPublicKeyFile).string();
  // The private key is checked first, then the public key file, and only then whether they belong
  // together. So ec.key with junk is reported for the private key alone, and b.key with
  // a.pub+ec.pub is reported for the bad second block, not as a mismatch.
  const Case cases[] = {
      {"a.key", "a.pub", ""},
      {"b.key", "b.pub", ""},
      {"a.key", "b.pub",
       "Config: the private key " + privFile + " and the public key " + pubFile + " are not one key pair"},
      {"b.key", "a.pub",
       "Config: the private key " + privFile + " and the public key " + pubFile + " are not one key pair"},
      {"ec.key", "a.pub", privFile + ": Key is not a valid RSA private key"},
      {"a.key", "ec.pub", pubFile + ": Key is not a valid RSA public key"},
      {"junk", "a.pub", privFile + ": Invalid Key: Key must be PEM encoded PKCS1 or PKCS8 private key"},
      {"a.key", "junk", pubFile + ": Invalid Key: Key must be PEM encoded PKCS1 or PKCS8 private key"},
      {"ec.key", "junk", privFile + ": Key is not a valid RSA private key"},  // the private key first
      // Several keys: the private key must be the other half of one of them.
      {"b.key", "a.pub+b.pub", ""},
      {"a.key", "a.pub+b.pub", ""},
      {"b.key", "a.pub+ec.pub", pubFile + ": PEM block 2: Key is not a valid RSA public key"},
      {"b.key", "jwks a b", ""},
      {"a.key", "jwks b",
       "Config: the private key " + privFile + " and the public key " + pubFile + " are not one key pair"},
      {"a.key", "jwks broken", pubFile + ": JWKS: keys[0]: \"e\" is missing or not a string"},
      {"", "a.pub", "open " + privFile + ": no such file or directory"},
      {"a.key", "", "open " + pubFile + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priv + " / " + c.pub);
    // A file left from the case before would hide a missing one. Removing a file that is not
    // there, as in the first round, is no error.
    fs::remove(dir_ / kPrivateKeyFile);
    fs::remove(dir_ / kPublicKeyFile);
    if (!c.priv.empty()) Put(kPrivateKeyFile, c.priv);
    if (!c.pub.empty()) Put(kPublicKeyFile, c.pub);
    Config cfg;
    Error err = LoadKeys(dir_.string(), cfg);
    EXPECT_EQ(err.Message(), c.error);
    // All or nothing: when either file or the match fails, neither key is set, even if the private
    // key by itself was good.
    EXPECT_EQ(cfg.SignKey != nullptr, c.error.empty());
    EXPECT_EQ(cfg.VerifyKeys != nullptr, c.error.empty());
    EXPECT_EQ(cfg.VerifyKeyFile, c.error.empty() ? pubFile : "");
  }
}

// What a key file holds: which kids, in order; PEM keys have none.
TEST_F(KeysTest, KeyFilesOfSeveralKeys) {
  const std::string pubFile = (dir_ / kPublicKeyFile).string();
  const struct {
    std::string pem;
    std::vector<std::string> kids;
  } cases[] = {
      {"a.pub", {""}},
      {"a.pub+b.pub", {"", ""}},
      {"jwks a b", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pem);
    Put(kPublicKeyFile, c.pem);
    auto keys = LoadVerifyKeys(pubFile);
    ASSERT_TRUE(keys) << keys.error().Message();
    std::vector<std::string> kids;
    // A key without a kid is listed as "", so the PEM cases expect one empty string for each
    // block.
    for (const auto& k : keys->Entries()) kids.push_back(k.kid.value_or(""));
    EXPECT_EQ(kids, c.kids);
  }
  // Only a regular file is read: a FIFO would block the reader.
  fs::remove(dir_ / kPublicKeyFile);
  // mkfifo fails when the name exists, hence the removal before it. With no writer on the FIFO, a
  // plain open for reading would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(pubFile.c_str(), 0600), 0);
  auto fifo = LoadVerifyKeys(pubFile);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), pubFile + ": not a regular file");
  EXPECT_EQ(LoadVerifyKeys(dir_.string()).error().Message(), dir_.string() + ": not a regular file");
  // Opening the FIFO for writing would wait for a reader, so it is removed before the big file is
  // written under the same name.
  fs::remove(dir_ / kPublicKeyFile);
  // One byte over the limit. The content is blank and holds no key either, but the error must
  // speak of the size.
  std::ofstream(dir_ / kPublicKeyFile) << std::string(kMaxPublicKeyFileBytes + 1, ' ');
  EXPECT_EQ(LoadVerifyKeys(pubFile).error().Message(),
            pubFile + ": larger than " + std::to_string(kMaxPublicKeyFileBytes) + " bytes");
}

}  // namespace
}  // namespace qf::app::config
