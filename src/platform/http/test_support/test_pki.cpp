/*
 * Creates throwaway certificates by running the openssl command in a fresh temporary folder, and
 * hands out the paths of the resulting PEM files. The authority is made first because its
 * certificate and key sign the issued ones. The object owns the folder from before the first
 * command, so a failure halfway still removes it through the destructor.
 */
#include "platform/http/test_support/test_pki.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <system_error>

namespace ovrim::platform::http::test_support {
namespace {

namespace fs = std::filesystem;

// Success means exit status 0; a missing openssl also ends up as false, since the shell then
// returns a non-zero status.
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// -nodes leaves the key unencrypted, so the server can load it without a passphrase.
const char* const kNewEcKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// A key and a certificate "<name>.pem" for `alt_names`, issued by the authority in `dir`.
bool issue(const fs::path& dir, const std::string& name, const std::string& alt_names) {
  fs::path ext = dir / (name + ".ext");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(ext) << "subjectAltName=" << alt_names
                     << "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                        "extendedKeyUsage=serverAuth\n";
  return run("openssl req -new" + std::string(kNewEcKey) + " -keyout " +
             quoted(dir / (name + ".key")) + " -out " + quoted(dir / (name + ".csr")) +
             " -subj /CN=" + name) &&
         run("openssl x509 -req -days 2 -in " + quoted(dir / (name + ".csr")) + " -CA " +
             quoted(dir / "ca.pem") + " -CAkey " + quoted(dir / "ca.key") +
             " -CAcreateserial -extfile " + quoted(ext) + " -out " + quoted(dir / (name + ".pem")));
}

// subject and extensions go into the shell command as they are: the caller quotes a subject with
// spaces, and extensions starts with its own blank.
bool self_signed(const fs::path& dir, const std::string& name, const std::string& subject,
                 const std::string& extensions) {
  return run("openssl req -x509 -days 2" + std::string(kNewEcKey) + " -keyout " +
             quoted(dir / (name + ".key")) + " -out " + quoted(dir / (name + ".pem")) + " -subj " +
             subject + extensions);
}

}  // namespace

std::optional<TestPki> TestPki::create() {
  fs::path dir =
      fs::temp_directory_path() / ("ovrim-pki-" + std::to_string(std::random_device{}()) + "-" +
                                   std::to_string(std::random_device{}()));
  std::error_code ec;
  // create_directories also gives false for a folder that already exists, so one left by somebody
  // else is not adopted and later deleted.
  if (!fs::create_directories(dir, ec)) return std::nullopt;
  TestPki pki(dir);
  bool made = self_signed(dir, "ca", "'/CN=Ovrim Test CA'",
                          " -addext basicConstraints=critical,CA:TRUE"
                          " -addext keyUsage=critical,keyCertSign,cRLSign") &&
              issue(dir, "server", "IP:127.0.0.1,DNS:localhost") &&
              issue(dir, "elsewhere", "DNS:elsewhere.invalid") &&
              self_signed(dir, "self", "/CN=127.0.0.1", " -addext subjectAltName=IP:127.0.0.1");
  if (!made) return std::nullopt;
  return pki;
}

const TestPki* TestPki::shared() {
  // Initialised once even with several threads calling; a failed attempt is kept too and not
  // repeated.
  static const std::optional<TestPki> pki = create();
  return pki ? &*pki : nullptr;
}

// The source's path is cleared because its destructor would otherwise delete the folder the new
// object now owns.
TestPki::TestPki(TestPki&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }

TestPki::~TestPki() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string TestPki::ca_file() const { return (dir_ / "ca.pem").string(); }

TlsIdentity TestPki::server() const {
  return {(dir_ / "server.pem").string(), (dir_ / "server.key").string()};
}

TlsIdentity TestPki::wrong_name_server() const {
  return {(dir_ / "elsewhere.pem").string(), (dir_ / "elsewhere.key").string()};
}

TlsIdentity TestPki::self_signed_server() const {
  return {(dir_ / "self.pem").string(), (dir_ / "self.key").string()};
}

}  // namespace ovrim::platform::http::test_support
