/*
 * Makes a throwaway CA and a server certificate signed by it by running one openssl shell script
 * in the object's temporary directory, then reads the server's key and certificate back into
 * memory.
 */
#include "tests/support/test_certificates.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {
namespace {

// A file that cannot be opened comes back as an empty string, not an exception.
std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TestCertificates::TestCertificates() {
  // A CA of our own signs the server certificate, so clients trust the CA
  // file exactly as they would a real deployment's roots.
  const std::string script =
      "set -e; cd '" + dir_.path().string() +
      "'; "
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key; "
      "openssl req -x509 -new -key ca.key -sha256 -days 2 -subj '/CN=test CA' -out ca.pem; "
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server.key; "
      "openssl req -new -key server.key -subj '/CN=127.0.0.1' -out server.csr; "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > server.ext; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 "
      "-extfile server.ext -out server.pem";
  // The script sits inside double quotes, so it may hold single quotes but no double ones. `set
  // -e` turns its first failing command into the non-zero status checked below.
  const std::string command = "sh -c \"" + script + "\" >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificates");
  key_pem_ = read_whole(server_key_file());
  cert_pem_ = read_whole(server_cert_file());
}

}  // namespace test_support
