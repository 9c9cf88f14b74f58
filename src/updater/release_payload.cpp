/*
 * Checks that the installed files match the digest list carried as a resource in the setup
 * program. verify_installed_payload verifies the installer, reads the list from it, has
 * parse_release_payload turn the JSON into a map and passes that to check_payload_digests, which
 * hashes the files on disk. The stages run in this order and the first failure ends the check.
 * read_release_payload feeds the same parser from a stream, under the same size limit.
 */
#include "updater/release_payload.hpp"

#include <array>
#include <iterator>
#include <set>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "platform/product_folders.hpp"
#include "platform/protected_dir.hpp"
#include "updater/codes.hpp"
#include "updater/installer_files.hpp"
#include "updater/pe_resource.hpp"
#include "updater/updater_internal.hpp"

namespace ovrim::updater {

namespace {

// The list must name these seven in exactly this spelling, as the lookup does not fold case.
// Further entries are allowed and get the same digest check.
constexpr std::array<std::string_view, 7> kRequired = {
    "ardenix.exe", "quillet.exe",   "tormane.exe", "velmora.exe",
    "ovrim.exe",   "wireguard.dll", "wintun.dll"};

// Maps a capital to its small letter by fixed ranges, independent of the locale; a code point
// outside them comes back unchanged.
std::uint32_t fold_code_point(std::uint32_t c) {
  // 0xD7 is the multiplication sign in the middle of the Latin-1 capitals and has no small form.
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    // In these two runs the capital is the odd number, so 0x139 becomes 0x13A; in the rest of the
    // block it is the even one, so 0x100 becomes 0x101.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    if (c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if ((c >= 0x391 && c <= 0x3AB && c != 0x3A2)) return c + 32;
  if (c >= 0x386 && c <= 0x38F) {
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
  }
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
    return (c % 2 == 0) ? c + 1 : c;
  }
  // Parity flips here as well: 0x4C1 becomes 0x4C2, whereas 0x4D0 above becomes 0x4D1.
  if (c >= 0x4C1 && c <= 0x4CE) return (c % 2 == 1) ? c + 1 : c;
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x531 && c <= 0x556) return c + 48;
  if (c >= 0x10A0 && c <= 0x10C5) return c + 7264;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

// A component may not be empty, "." or "..", nor hold NUL, ":" or "\".
bool component_allowed(std::string_view part) {
  return !part.empty() && part != "." && part != ".." &&
         part.find_first_of(std::string_view(":\\\0", 3)) == std::string_view::npos;
}

}  // namespace

// Decodes UTF-8, folds each code point and encodes it again. The bytes C3 89 give (3 << 6) | 9 =
// 0xC9, which folds to 0xE9. The result serves for comparison and is not used as a path.
std::string fold_destination(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    // A sequence that would run past the end is taken as a single byte, which keeps the loop below
    // inside the text.
    if (i + len > text.size()) len = 1;
    std::uint32_t cp = len == 1 ? b : (b & (0x7F >> len));
    for (std::size_t k = 1; k < len; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    common::append_utf8(out, fold_code_point(cp));
    i += len;
  }
  return out;
}

common::Result<ReleasePayload> parse_release_payload(std::string_view bytes) {
  auto doc = common::json::parse(bytes);
  if (!doc || !doc->is_object()) {
    return update_invalid("a map of distinct Windows destinations to SHA-256 digests");
  }
  ReleasePayload payload;
  std::set<std::string> folded;
  for (const auto& member : doc->as_object()) {
    if (!member.value.is_string()) {
      return update_invalid("a map of distinct Windows destinations to SHA-256 digests");
    }
    const std::string destination(member.key_view());
    // Windows file names ignore case, so "A.dll" and "a.dll" would be one file with two digests;
    // the second is refused. The map keeps the original spelling.
    if (!folded.insert(fold_destination(destination)).second) {
      return update_invalid("duplicate Windows destination");
    }
    payload.files.emplace(destination, std::string(member.value.as_string()));
  }
  if (payload.files.empty()) return update_invalid("incomplete installed payload");
  for (std::string_view name : kRequired) {
    if (!payload.files.contains(std::string(name)))
      return update_invalid("incomplete installed payload");
  }
  return payload;
}

common::Result<ReleasePayload> read_release_payload(std::istream& in) {
  // Room for one byte over the limit tells a list of exactly the maximum size from one that is too
  // large.
  std::string bytes(kMaxReleasePayloadBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Reaching the end early sets eof and fail, which is normal for a shorter list; only bad means a
  // read error.
  if (in.bad()) return update_invalid("read failed");
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxReleasePayloadBytes) return update_invalid("list too large");
  return parse_release_payload(bytes);
}

common::Status check_payload_digests(const ReleasePayload& payload) {
  auto install = platform::install_dir();
  if (!install) return std::move(install).error();
  if (auto ok = platform::verify_protected_path(*install); !ok) return std::move(ok).error();
  for (const auto& [destination, digest] : payload.files) {
    std::filesystem::path file = *install;
    // Walks the destination at each "/": "lib/a.dll" gives "lib", then "a.dll" from position 4. A
    // doubled or trailing slash gives an empty part, which is refused.
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = destination.find('/', start);
      const std::string_view part =
          std::string_view(destination)
              .substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // Checked before the part is appended, so ".." cannot lead out of the install folder.
      if (!component_allowed(part)) return update_invalid("destination component");
      file /= platform::path_from_text(part);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (auto ok = platform::verify_protected_path(file); !ok) return std::move(ok).error();
    auto actual = file_sha256(file);
    if (!actual) return std::move(actual).error();
    // The comparison is exact against lowercase hex, so a digest listed in capitals does not
    // match.
    if (lower_hex(*actual) != digest) return update_invalid("installed file digest");
  }
  return {};
}

common::Status verify_installed_payload(const Manifest& manifest) {
  // The installer is verified first because the list read from it decides what counts as a correct
  // installation.
  if (auto ok = verify_installer(manifest); !ok) return ok;
  auto folder = update_folder_path();
  if (!folder) return std::move(folder).error();
  const auto list = read_pe_resource(*folder / "installer.exe", kResourceTypeRcData,
                                     kReleasePayloadResourceId, kMaxReleasePayloadBytes);
  if (!list) return update_invalid("release payload resource");
  auto payload = parse_release_payload(*list);
  if (!payload) return std::move(payload).error();
  return check_payload_digests(*payload);
}

}  // namespace ovrim::updater
