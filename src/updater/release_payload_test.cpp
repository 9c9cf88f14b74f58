/*
 * Tests three layers that build on each other: parsing the list of installed programs and digests,
 * pulling one resource out of a PE image, and comparing an installation on disk with the list
 * inside a setup program. The text cases assemble JSON with list_json and compare error details
 * word for word. The installation cases first lay out a protected folder whose real digests go
 * into members_, then publish a setup program with that list, altered or not, and check the result
 * or its code. Folder and list agree before a case changes one of them, so the change alone
 * explains the refusal.
 */
#include "updater/release_payload.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "platform/testing/temp_folder.hpp"
#include "updater/installer_files.hpp"
#include "updater/pe_resource.hpp"
#include "updater/testing/pe_builder.hpp"
#include "updater/testing/text.hpp"

#ifndef _WIN32
#include "updater/testing/update_root.hpp"
#endif

namespace ovrim::updater {
namespace {

const std::string kDigest(64, 'a');

// Nothing is escaped here, so callers pass text that is already valid inside a JSON string. The
// opening brace alone makes the size 1, so a comma is written only from the second member on, and
// an empty list gives "{}".
std::string list_json(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (const auto& [name, digest] : members) {
    if (out.size() > 1) out += ",";
    out += testing::cat({"\"", name, "\":\"", digest, "\""});
  }
  return out + "}";
}

// The names the parser insists on, in lower case. Their order matters too, since one case below
// changes a member by its index.
std::vector<std::pair<std::string, std::string>> required_members() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : {"ardenix.exe", "quillet.exe", "tormane.exe", "velmora.exe", "ovrim.exe",
                           "wireguard.dll", "wintun.dll"}) {
    out.emplace_back(name, kDigest);
  }
  return out;
}

TEST(ReleasePayload, ParsesAndOrdersByDestination) {
  auto members = required_members();
  // Appended last but expected first: "A" is byte 0x41, below the lower-case "a" of "ardenix.exe",
  // and the map orders by bytes. With the seven programs it makes eight entries.
  members.emplace_back("AgentSkills/ovrimvpn/SKILL.md", kDigest);
  const auto payload = parse_release_payload(testing::cat({" ", list_json(members), "\n"}));
  ASSERT_TRUE(payload.ok()) << payload.error().detail;
  EXPECT_EQ(payload->files.begin()->first, "AgentSkills/ovrimvpn/SKILL.md");
  EXPECT_EQ(payload->files.size(), 8u);
  std::istringstream stream(list_json(members));
  EXPECT_TRUE(read_release_payload(stream).ok());
}

TEST(ReleasePayload, RefusalsNameTheirRule) {
  auto capital = required_members();
  // Required names are matched in their exact case, so this spelling counts as a missing program
  // even though it folds to the same name.
  capital[2].first = "Tormane.exe";
  auto duplicate = required_members();
  // All seven programs stay present and the two spellings differ as bytes, so only the comparison
  // of folded names can refuse this list.
  duplicate.emplace_back("OVRIM.EXE", kDigest);
  auto cyrillic = required_members();
  cyrillic.emplace_back("Файл.txt", kDigest);
  cyrillic.emplace_back("файл.txt", kDigest);
  const std::pair<std::string, std::string> cases[] = {
      {list_json(capital), "incomplete installed payload"},
      {"{}", "incomplete installed payload"},
      {list_json(duplicate), "duplicate Windows destination"},
      {list_json(cyrillic), "duplicate Windows destination"},
      {list_json(required_members()) + "x",
       "a map of distinct Windows destinations to SHA-256 digests"},
      {"[]", "a map of distinct Windows destinations to SHA-256 digests"},
      {R"({"ardenix.exe":1})", "a map of distinct Windows destinations to SHA-256 digests"},
  };
  for (const auto& [text, detail] : cases) {
    const auto r = parse_release_payload(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.code(), "updateInvalid");
    EXPECT_EQ(r.error().detail, detail) << text;
  }
}

TEST(ReleasePayload, FoldsBicameralScripts) {
  EXPECT_EQ(fold_destination("ÀÉÎ-ŁŽ-ΣΩ-ЖЁ-Ա"), "àéî-łž-σω-жё-ա");
  // This letter folds to a plain "i" without a combining dot, so the folded text can be shorter in
  // bytes than the input.
  EXPECT_EQ(fold_destination("İ"), "i");
  EXPECT_EQ(fold_destination("日本/a"), "日本/a");
}

TEST(PeResource, ReadsTheResourceAndItsBounds) {
  platform::testing::TempFolder folder;
  const auto file = folder.path() / "setup.exe";
  // Each call replaces the whole image at the same path. The temporary stream is closed at the end
  // of the statement, so the bytes are on disk before the next read.
  auto write = [&](const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  };
  write(testing::build_pe(kResourceTypeRcData, 240, "hello"));
  EXPECT_EQ(read_pe_resource(file, kResourceTypeRcData, 240, 65536), "hello");
  // Here only the id differs, and in the next check only the type, which shows that both have to
  // match.
  EXPECT_FALSE(read_pe_resource(file, kResourceTypeRcData, 241, 65536).has_value());
  EXPECT_FALSE(read_pe_resource(file, 3, 240, 65536).has_value());
  // The size limit is inclusive: 65536 bytes are returned, while 65537 give no value at all rather
  // than a shortened one.
  write(testing::build_pe(kResourceTypeRcData, 240, std::string(65536, 'x')));
  EXPECT_EQ(read_pe_resource(file, kResourceTypeRcData, 240, 65536)->size(), 65536u);
  write(testing::build_pe(kResourceTypeRcData, 240, std::string(65537, 'x')));
  EXPECT_FALSE(read_pe_resource(file, kResourceTypeRcData, 240, 65536).has_value());
  write(testing::build_pe(kResourceTypeRcData, 240, ""));
  EXPECT_FALSE(read_pe_resource(file, kResourceTypeRcData, 240, 65536).has_value()) << "empty";
  // Truncated images and other files read as nothing rather than past their end.
  const std::string whole = testing::build_pe(kResourceTypeRcData, 240, "hello");
  // The cuts fall inside the "MZ" mark, inside the header that follows the PE signature at 0x80,
  // exactly where the section data would begin, and one byte before the end of "hello".
  for (std::size_t cut :
       {std::size_t{1}, std::size_t{0x90}, std::size_t{0x200}, whole.size() - 1}) {
    write(whole.substr(0, cut));
    EXPECT_FALSE(read_pe_resource(file, kResourceTypeRcData, 240, 65536).has_value()) << cut;
  }
  std::string pointer_out = whole;
  // The field normally holds 0x48. The new value keeps the top bit clear, so it still denotes a
  // data entry and not a subdirectory, and has to be refused by its range.
  testing::put32(pointer_out, 0x200 + 0x44, 0x7FFFFFF0);  // language entry far outside the tree
  write(pointer_out);
  EXPECT_FALSE(read_pe_resource(file, kResourceTypeRcData, 240, 65536).has_value());
}

#ifndef _WIN32
// Linux only: Wine keeps its own file security, under which no test file is protected.
class InstalledPayload : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(install_.parent_path());
    ASSERT_TRUE(platform::create_protected_directory(install_).ok());
    // Each program's content includes its name, so the digests differ from one another. The
    // placeholder digests of required_members are dropped in favour of those of the files just
    // written.
    for (const auto& [name, unused] : required_members()) {
      testing::UpdateRoot::write(install_ / name, testing::cat({"program ", name}));
      members_.emplace_back(name, lower_hex(*file_sha256(install_ / name)));
    }
    // The mode of a folder created this way depends on the umask, so it is then set to 0700
    // explicitly.
    std::filesystem::create_directories(install_ / "Licenses");
    ::chmod((install_ / "Licenses").c_str(), 0700);
    testing::UpdateRoot::write(install_ / "Licenses" / "DB-IP.txt", "licence");
    members_.emplace_back("Licenses/DB-IP.txt",
                          lower_hex(*file_sha256(install_ / "Licenses" / "DB-IP.txt")));
  }

  // Publishes a setup program carrying `list` and answers with its manifest.
  Manifest publish(const std::string& list) {
    // The padding follows the image, so no offset inside the PE structure moves.
    const std::string program = testing::build_pe(kResourceTypeRcData, 240, list) +
                                std::string(2000, '\0');  // above the offer's minimum size
    testing::UpdateRoot::write(root_.update() / "installer.exe", program);
    // Only the size and digest are filled in. Both come from the published file, so a case gets
    // past the installer checks and reaches the list.
    Manifest m;
    m.size = program.size();
    m.sha256 = lower_hex(*file_sha256(root_.update() / "installer.exe"));
    return m;
  }

  // Has to be declared before install_, whose initializer calls root_.root().
  testing::UpdateRoot root_;
  std::filesystem::path install_ = root_.root() / "Program Files" / "OvrimVPN";
  std::vector<std::pair<std::string, std::string>> members_;
};

TEST_F(InstalledPayload, MatchingInstallationPassesAndExtraFilesDoNotMatter) {
  testing::UpdateRoot::write(install_ / "unlisted.txt", "x");
  EXPECT_TRUE(verify_installed_payload(publish(list_json(members_))).ok());
}

TEST_F(InstalledPayload, EachFaultGivesItsWord) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::pair<std::string, std::string>>&)> change;
    const char* code;
  };
  // The two backslashes left by the C++ literal become one after JSON unescaping. The all-zero
  // digest is well formed and fails only by not matching, whereas an absent file is reported as
  // permissionDenied.
  const Case cases[] = {
      {"backslash", [](auto& m) { m.back().first = "Licenses\\\\DB-IP.txt"; }, "updateInvalid"},
      {"dot dot", [](auto& m) { m.back().first = "Licenses/../ovrim.exe"; }, "updateInvalid"},
      {"double slash", [](auto& m) { m.back().first = "Licenses//DB-IP.txt"; }, "updateInvalid"},
      {"upper-case digest",
       [](auto& m) {
         for (auto& c : m.back().second) c = static_cast<char>(std::toupper(c));
       },
       "updateInvalid"},
      {"other digest", [](auto& m) { m.back().second = std::string(64, '0'); }, "updateInvalid"},
      {"missing file", [](auto& m) { m.emplace_back("Source/LICENSE", kDigest); },
       "permissionDenied"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one fault from carrying over into the next.
    auto members = members_;
    c.change(members);
    EXPECT_EQ(verify_installed_payload(publish(list_json(members))).code(), c.code) << c.name;
  }
}

TEST_F(InstalledPayload, LinkedOrUserOwnedFileIsPermissionDenied) {
  const Manifest m = publish(list_json(members_));
  // The link leads to the unchanged program, so its content would still match; being a link is
  // enough for the refusal.
  std::filesystem::rename(install_ / "ovrim.exe", install_ / "real-ovrim.exe");
  std::filesystem::create_symlink(install_ / "real-ovrim.exe", install_ / "ovrim.exe");
  EXPECT_EQ(verify_installed_payload(m).code(), "permissionDenied");
  // The real file goes back first, so that the second half tests ownership alone. Changing the
  // owner needs root rights.
  std::filesystem::remove(install_ / "ovrim.exe");
  std::filesystem::rename(install_ / "real-ovrim.exe", install_ / "ovrim.exe");
  ASSERT_EQ(::chown((install_ / "ovrim.exe").c_str(), 1000, 1000), 0);
  EXPECT_EQ(verify_installed_payload(m).code(), "permissionDenied");
}

TEST_F(InstalledPayload, SetupProgramWithoutAUsableListIsInvalid) {
  EXPECT_EQ(verify_installed_payload(publish(std::string(65537, ' '))).code(), "updateInvalid");
  EXPECT_EQ(verify_installed_payload(publish("{}")).code(), "updateInvalid");
  Manifest m = publish(list_json(members_));
  // One byte off, while the digest and the list still fit the published program.
  m.size += 1;
  EXPECT_EQ(verify_installed_payload(m).code(), "updateInvalid") << "installer size";
}
#endif

}  // namespace
}  // namespace ovrim::updater
