#pragma once
// A certificate authority and server certificates made for one test with the openssl command, in
// a temporary folder that is removed afterwards. Linux builds only.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/http/test_support/scripted_server.hpp"

namespace ovrim::platform::http::test_support {

class TestPki {
 public:
  // nullopt when the openssl command failed.
  static std::optional<TestPki> create();
  // One set per test process, made on first use and removed at exit; nullptr when it could not
  // be made.
  static const TestPki* shared();
  ~TestPki();
  TestPki(TestPki&& other) noexcept;
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;
  TestPki& operator=(TestPki&&) = delete;

  // The authority's certificate (PEM), to be trusted by the client under test.
  std::string ca_file() const;
  // Issued by the authority for 127.0.0.1 and localhost.
  TlsIdentity server() const;
  // Issued by the authority for "elsewhere.invalid" only.
  TlsIdentity wrong_name_server() const;
  // Self-signed for 127.0.0.1, by no authority the client knows.
  TlsIdentity self_signed_server() const;

 private:
  explicit TestPki(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace ovrim::platform::http::test_support
