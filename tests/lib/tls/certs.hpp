#pragma once
// Certificates for tests, made with the openssl command in a scratch
// folder that goes with the object: a CA and leaves it issues (P-256 keys,
// valid for a day), each with the subject alternative names asked for.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qf::testing {

class TestCA {
 public:
  struct Leaf {
    std::string cert, key;  // file paths
  };

  explicit TestCA(const std::string& name = "test-ca") {
    char tmpl[] = "/tmp/qf-certs-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    ca_ = path(name + ".pem");
    caKey_ = path(name + ".key");
    openssl("req -x509 " + newKey(caKey_) + " -out " + ca_ + " -subj /CN=" + name);
  }
  ~TestCA() { std::filesystem::remove_all(dir_); }
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The CA's certificate file.
  const std::string& CA() const { return ca_; }
  std::string Dir() const { return dir_.string(); }

  // `san`: "IP:127.0.0.1,DNS:localhost".
  Leaf Issue(const std::string& name, const std::string& san) const {
    Leaf l{path(name + ".pem"), path(name + ".key")};
    openssl("req -x509 " + newKey(l.key) + " -out " + l.cert + " -subj /CN=" + name + " -addext subjectAltName=" + san +
            " -addext basicConstraints=critical,CA:FALSE -CA " + ca_ + " -CAkey " + caKey_);
    return l;
  }

 private:
  std::string path(const std::string& file) const { return (dir_ / file).string(); }
  static std::string newKey(const std::string& keyFile) {
    return "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -keyout " + keyFile;
  }
  static void openssl(const std::string& args) {
    const std::string cmd = "openssl " + args + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }

  std::filesystem::path dir_;
  std::string ca_, caKey_;
};

}  // namespace qf::testing
