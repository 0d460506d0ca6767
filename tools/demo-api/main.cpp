// demo-api: a stand-in for the central API, for local runs and tests.
//
//   demo-api [-address HOST:PORT]      (default 127.0.0.1:50051)
//            [-tls-cert FILE -tls-key FILE [-tls-client-ca FILE]]
//
// With -tls-cert and -tls-key (PEM; a chain in the certificate file) it
// serves over TLS; -tls-client-ca also asks every client for a certificate
// issued by that CA (mutual TLS).
//
// Serves "/QuenfallApiServer/exec" on several threads. Every call is
// answered with a JSON object holding its target, method, params and the
// metadata it carried, except:
//   demo.sleep  waits the milliseconds of its first parameter first;
//   demo.fail   fails with the status code (a number) and text of its first
//               two parameters;
//   demo.text   answers its first parameter as the raw result text.
// Stops on SIGINT or SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json/object.hpp>
#include <grpcpp/grpcpp.h>

#include "api/server_grpc/server_grpc.grpc.pb.h"
#include "lib/util/encoding/json/writer.hpp"

namespace {

namespace json = boost::json;

class DemoApi final : public QuenfallApiServer::Service {
 public:
  ::grpc::Status exec(::grpc::ServerContext* ctx, const ServerInput* in, ServerOutput* out) override {
    const std::string call = in->target() + "." + in->method();
    const auto param = [in](int i) { return i < in->params_size() ? in->params(i) : std::string(); };
    if (call == "demo.sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(param(0).c_str())));
    } else if (call == "demo.fail") {
      return ::grpc::Status(static_cast<::grpc::StatusCode>(std::atoi(param(0).c_str())), param(1));
    } else if (call == "demo.text") {
      out->set_result(param(0));
      return ::grpc::Status::OK;
    }
    json::object answer;
    answer["target"] = in->target();
    answer["method"] = in->method();
    json::array params;
    for (const auto& p : in->params()) params.emplace_back(p);
    answer["params"] = std::move(params);
    json::object metadata;
    for (const auto& [k, v] : ctx->client_metadata()) {
      metadata[std::string_view(k.data(), k.size())] = std::string_view(v.data(), v.size());
    }
    answer["metadata"] = std::move(metadata);
    std::string text;
    if (auto err = qf::util::encoding::json::AppendJSON(text, answer)) return ::grpc::Status(::grpc::StatusCode::INTERNAL, err.Message());
    out->set_result(std::move(text));
    return ::grpc::Status::OK;
  }
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "demo-api: %s\nusage: demo-api [-address HOST:PORT] [-tls-cert FILE -tls-key FILE [-tls-client-ca FILE]]\n",
               why);
  std::exit(2);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage(("cannot read " + path).c_str());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct tlsFiles {
  std::string cert, key, clientCA;
};

std::shared_ptr<::grpc::ServerCredentials> credentials(const tlsFiles& tls) {
  if (tls.cert.empty() && tls.key.empty() && tls.clientCA.empty()) return ::grpc::InsecureServerCredentials();
  if (tls.cert.empty() || tls.key.empty()) usage("-tls-cert and -tls-key go together");
  ::grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({readFile(tls.key), readFile(tls.cert)});
  if (!tls.clientCA.empty()) {
    options.pem_root_certs = readFile(tls.clientCA);
    options.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  return ::grpc::SslServerCredentials(options);
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:50051";
  tlsFiles tls;
  const std::pair<const char*, std::string*> options[] = {
      {"-address", &address}, {"-tls-cert", &tls.cert}, {"-tls-key", &tls.key}, {"-tls-client-ca", &tls.clientCA}};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0) a.erase(0, 1);
    if (a == "-h" || a == "-help") usage("a stand-in central API");
    bool known = false;
    for (const auto& [name, value] : options) {
      const std::string withValue = std::string(name) + "=";
      if (a.rfind(withValue, 0) == 0) {
        *value = a.substr(withValue.size());
      } else if (a == name && i + 1 < argc) {
        *value = argv[++i];
      } else {
        continue;
      }
      known = true;
      break;
    }
    if (!known) usage(("unknown argument " + a).c_str());
  }
  // The stop signals are taken by a thread of their own, so they are blocked
  // before gRPC starts its threads (which inherit the mask); a shell may have
  // started us with SIGINT ignored.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  signal(SIGINT, SIG_DFL);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  DemoApi service;
  ::grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, credentials(tls), &port);
  builder.RegisterService(&service);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) usage(("cannot listen on " + address).c_str());
  std::printf("listening on %s\n", address.c_str());
  std::fflush(stdout);

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    server->Shutdown();
  });
  server->Wait();
  waiter.join();
  return 0;
}
