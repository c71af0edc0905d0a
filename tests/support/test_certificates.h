// TestCertificates: a CA of its own and a server certificate it signed for
// 127.0.0.1 and localhost, made with openssl in a temporary directory for the
// life of the object. Servers in tests serve `server_key_pem` and
// `server_cert_pem`; a client trusts them only when it is given `ca_file`.
//
// Construction throws std::runtime_error when openssl fails. Not copyable.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace test_support {

class TestCertificates {
 public:
  TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  std::filesystem::path server_key_file() const { return dir_.path() / "server.key"; }
  std::filesystem::path server_cert_file() const { return dir_.path() / "server.pem"; }
  const std::string& server_key_pem() const { return key_pem_; }
  const std::string& server_cert_pem() const { return cert_pem_; }

 private:
  TempDir dir_;
  std::string key_pem_;
  std::string cert_pem_;
};

}  // namespace test_support
