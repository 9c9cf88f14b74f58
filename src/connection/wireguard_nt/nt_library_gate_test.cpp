/*
 * Tests which library files are admitted, with which code and record the others are refused, and
 * what the cache keeps. Each test starts from a simulated world whose library loads, then changes
 * the file, its protection, the expected digest or the loader. The counts of loads and releases
 * show whether the loader was reached and whether a module was given back.
 */
#include "connection/wireguard_nt/nt_library_gate.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "connection/wireguard_nt/nt_test_support.hpp"

namespace ovrim::connection {
namespace {

using testing::NtWorld;

TEST(NtLibraryGate, LoadsAProtectedLibraryOfTheBuiltInDigestAndResolvesEveryEntryPoint) {
  NtWorld w;
  auto api = load_nt_library(w.library_path, w.env().checks);
  ASSERT_TRUE(api.ok()) << api.code();
  // The result is the very object the world holds; the module stays loaded, since the entry points
  // in use lie inside it.
  EXPECT_EQ(*api, w.api);
  EXPECT_EQ(w.library.loads, 1);
  EXPECT_EQ(w.library.releases, 0);
  EXPECT_TRUE(w.records.empty());
}

TEST(NtLibraryGate, RefusesAnythingButTheShippedBuildInAProtectedPlace) {
  // One change to a world that would otherwise load, with the code and the single stage record it
  // must lead to.
  struct Case {
    const char* what;
    // False when this system cannot set the case up (links under Wine).
    std::function<bool(NtWorld&, NtLibraryChecks&)> change;
    const char* code;
    const char* stage;  // "" when nothing is recorded
  };
  const std::vector<Case> cases{
      {"folder not protected",
       [](NtWorld& w, NtLibraryChecks&) {
         // The library file itself stays protected, so the refusal comes from the folder check
         // alone.
         w.unprotected.insert(w.library_path.parent_path());
         return true;
       },
       "permissionDenied", "ntDirectoryTrust/permissionDenied/failed/0"},
      {"file not protected",
       [](NtWorld& w, NtLibraryChecks&) {
         w.unprotected.insert(w.library_path);
         return true;
       },
       "permissionDenied", "ntFileTrust/permissionDenied/failed/0"},
      {"file missing",
       [](NtWorld& w, NtLibraryChecks&) { return std::filesystem::remove(w.library_path); },
       "permissionDenied", ""},
      {"a folder in its place",
       [](NtWorld& w, NtLibraryChecks&) {
         // The file has to go first, as a directory cannot be created over it. A folder in its
         // place is found but is not a regular file, hence a different code from that of a missing
         // file.
         std::filesystem::remove(w.library_path);
         return std::filesystem::create_directory(w.library_path);
       },
       "unsupportedBackend", ""},
      {"a link in its place",
       [](NtWorld& w, NtLibraryChecks&) {
         // The link leads to the genuine library with the right content, so being a link is the
         // only ground for refusal.
         const auto real = w.folder.path() / "real.dll";
         std::filesystem::rename(w.library_path, real);
         std::error_code error;
         std::filesystem::create_symlink(real, w.library_path, error);
         return !error;
       },
       "unsupportedBackend", ""},
      {"another build",
       [](NtWorld& w, NtLibraryChecks&) {
         w.write_library("driver build 2");
         return true;
       },
       "invalidConfiguration", ""},
      {"no built-in digest",
       [](NtWorld&, NtLibraryChecks& c) {
         c.expected_digest.clear();
         return true;
       },
       "unsupportedBackend", ""},
      {"the loader fails",
       [](NtWorld& w, NtLibraryChecks&) {
         // The loader's error number must come through as the last part of the stage record.
         w.library.load_error = 193;
         return true;
       },
       "unsupportedBackend", "ntLoad/unsupportedBackend/failed/193"},
      {"an entry point missing",
       [](NtWorld& w, NtLibraryChecks&) {
         w.library.missing.insert("WireGuardGetAdapterLUID");
         return true;
       },
       "unsupportedBackend", ""},
  };
  for (const auto& c : cases) {
    NtWorld w;
    // Taken before the change, so the expected digest still belongs to the original content when a
    // case rewrites the library.
    auto checks = w.env().checks;
    if (!c.change(w, checks)) continue;
    auto api = load_nt_library(w.library_path, checks);
    ASSERT_FALSE(api.ok()) << c.what;
    EXPECT_EQ(api.code(), c.code) << c.what;
    const auto stages = w.stages();
    if (std::string(c.stage).empty()) {
      EXPECT_TRUE(stages.empty()) << c.what;
    } else {
      EXPECT_EQ(stages, std::vector<std::string>{c.stage}) << c.what;
    }
  }
}

TEST(NtLibraryGate, ALibraryWithAMissingEntryPointIsReleasedAgain) {
  NtWorld w;
  // The module loads and only then turns out incomplete, so one load must be matched by one
  // release.
  w.library.missing.insert("WireGuardGetConfiguration");
  EXPECT_FALSE(load_nt_library(w.library_path, w.env().checks).ok());
  EXPECT_EQ(w.library.loads, 1);
  EXPECT_EQ(w.library.releases, 1);
}

TEST(NtLibraryGate, ReadsUpToFourMebibytesAndRefusesOneByteMore) {
  NtWorld w;
  w.write_library(std::string(kMaxNtLibraryBytes, 'x'));
  // Taken after the write so that the digest fits the new content and only the size can decide.
  auto checks = w.env().checks;
  EXPECT_TRUE(load_nt_library(w.library_path, checks).ok());

  w.write_library(std::string(kMaxNtLibraryBytes + 1, 'x'));
  checks = w.env().checks;  // even the digest of the larger file does not admit it
  auto api = load_nt_library(w.library_path, checks);
  ASSERT_FALSE(api.ok());
  // A wrong digest has the same code, but here the digest matches, so the refusal comes from the
  // size.
  EXPECT_EQ(api.code(), "invalidConfiguration");
}

TEST(NtLibraryGate, TheProcessKeepsTheFirstLoadedLibraryWithoutCheckingAgain) {
  NtWorld w;
  auto checks = w.env().checks;
  auto first = w.cache.get(w.library_path, checks);
  ASSERT_TRUE(first.ok());
  // Either of these two changes would make a new load fail. Success with the load count still at 1
  // shows that the file was not examined again.
  w.unprotected.insert(w.library_path.parent_path());
  w.write_library("something else");
  auto second = w.cache.get(w.library_path, checks);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(w.library.loads, 1);
  EXPECT_TRUE(w.records.empty());
}

TEST(NtLibraryGate, AFailedLoadIsNotKept) {
  NtWorld w;
  auto checks = w.env().checks;
  w.library.load_error = 126;
  EXPECT_FALSE(w.cache.get(w.library_path, checks).ok());
  w.library.load_error = 0;
  EXPECT_TRUE(w.cache.get(w.library_path, checks).ok());
  // The failed attempt counts as well: the second call went back to the loader instead of
  // returning a remembered failure.
  EXPECT_EQ(w.library.loads, 2);
}

TEST(NtLibraryGate, TheBuiltInDigestIsEmptyOrSixtyFourLowerCaseHexDigits) {
  const auto digest = built_in_nt_library_digest();
  // A build without a digest is allowed, so the test is skipped and not failed.
  if (digest.empty()) GTEST_SKIP() << "this build ships no driver library digest";
  // SHA-256 gives 32 bytes, written as two digits each.
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string_view::npos);
}

}  // namespace
}  // namespace ovrim::connection
