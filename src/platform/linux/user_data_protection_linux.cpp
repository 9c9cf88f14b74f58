/*
 * Encrypts data for the current user with AES-256-GCM under a random key kept in a file below the
 * user's roaming application data folder. Sealing makes the key on first use, while opening only
 * reads it, since a fresh key could not open an older blob. A blob holds magic, description
 * length, description, nonce, ciphertext and tag, in that order. All that stands before the nonce
 * is authenticated together with the user's SID. The key is read again for each call and not
 * cached.
 */
#include <fcntl.h>
#include <gcrypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/random.hpp"
#include "platform/error_codes.hpp"
#include "platform/known_folders.hpp"
#include "platform/linux/account_sid.hpp"
#include "platform/user_data_protection.hpp"

namespace ovrim::platform {

namespace {

namespace fs = std::filesystem;
using common::SecretBytes;

constexpr std::string_view kMagic = "OVDP";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// The blob stores the description length in two bytes, so 65535 is the longest it can express.
constexpr std::size_t kMaxDescriptionBytes = 0xFFFF;
// Four bytes of magic and two of description length, so the description starts at offset 6.
constexpr std::size_t kHeaderBytes = 4 + 2;

common::Error storage_unavailable(std::string detail) {
  return common::make_error(kStorageUnavailable, std::move(detail));
}

// Reads errno itself, so it must be called before another call can change it.
common::Error errno_unavailable(std::string_view step) {
  return storage_unavailable(std::string(step) + " failed, errno " + std::to_string(errno));
}

// Creates one folder (mode 0700) or accepts an existing one: a plain folder of the user, and with
// `private_only` one that admits nobody else.
common::Status ensure_folder(const fs::path& folder, bool private_only) {
  // An existing entry is no failure yet; the checks below decide whether it will do.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno_unavailable("mkdir");
  struct stat st {};
  // lstat looks at a link itself, so a link in place of the folder fails the directory test even
  // when it points to a good folder.
  if (::lstat(folder.c_str(), &st) != 0) return errno_unavailable("lstat");
  if (!S_ISDIR(st.st_mode)) return storage_unavailable("key folder is not a plain folder");
  if (st.st_uid != ::getuid() && st.st_uid != 0)
    return storage_unavailable("key folder of another user");
  // The mask covers all rights of group and others: 0700 passes, while 0750 leaves 050 and is
  // refused.
  if (private_only && (st.st_mode & 077) != 0)
    return storage_unavailable("key folder open to others");
  return {};
}

// The folder of the user's key, made on demand below the user's roaming application data folder
// (whose own parent, the user's AppData folder, must exist). The roaming folder and "Microsoft"
// are shared with other programs; the two folders below them are private.
common::Result<fs::path> key_folder() {
  auto roaming = known_folder_path(KnownFolder::kRoamingAppData);
  if (!roaming) return std::move(roaming).error();
  const fs::path levels[] = {
      *roaming, *roaming / "Microsoft", *roaming / "Microsoft" / "Protect",
      *roaming / "Microsoft" / "Protect" / linux_impl::sid_text_for_uid(::getuid())};
  // Parents come first because mkdir makes one level at a time. From index 2 on, "Protect" and the
  // SID folder, private rights are required.
  for (std::size_t i = 0; i < std::size(levels); ++i) {
    if (auto status = ensure_folder(levels[i], i >= 2); !status) return std::move(status).error();
  }
  return levels[std::size(levels) - 1];
}

// Reads the key file: a plain file of exactly kKeyBytes, owned by the user, private to them.
common::Result<SecretBytes> read_key(const fs::path& file) {
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
  // waiting for a writer if a FIFO lies there.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Only a missing file gives "notFound", the one code that lets user_key go on to create a key.
  if (fd < 0) return common::make_error(errno == ENOENT ? "notFound" : kStorageUnavailable, "open");
  struct stat st {};
  SecretBytes key(kKeyBytes);
  std::size_t got = 0;
  // The checks run on the open descriptor, so the file examined is the very one that is read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
            (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kKeyBytes);
  while (ok && got < kKeyBytes) {
    const ssize_t n = ::read(fd, key.data() + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the file ended before 32 bytes arrived, which counts as failure.
    if (n <= 0) ok = false;
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok) return storage_unavailable("key file unusable");
  return key;
}

// Writes a fresh key under its final name unless another process got there first; either way
// the key that ends up in the file is returned.
common::Result<SecretBytes> create_key(const fs::path& folder, const fs::path& file) {
  SecretBytes key(kKeyBytes);
  common::fill_random(key);
  // The random name keeps processes that create a key at the same time apart; O_EXCL turns a clash
  // into an error instead of a shared file.
  std::array<std::uint8_t, 8> tag{};
  common::fill_random(tag);
  std::string temporary_name = ".key-";
  for (auto b : tag) temporary_name += std::to_string(b);
  const fs::path temporary = folder / temporary_name;
  const int fd =
      ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno_unavailable("create key");
  // The key is complete and flushed to disk before it gets its final name, so other processes do
  // not find a half-written user.key.
  const bool written =
      ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // link() never replaces: a key another process made meanwhile stays, and that one is used.
  const bool linked = written && ::link(temporary.c_str(), file.c_str()) == 0;
  // Saved at once because unlink may change errno.
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (!written) return storage_unavailable("write key failed");
  if (!linked && link_error != EEXIST) return storage_unavailable("link key failed");
  // Another process won the race; its key must pass the same checks as any existing one.
  if (!linked) return read_key(file);
  // Syncing the folder makes the new name itself durable. A failure here is ignored, as the key is
  // already in place.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return key;
}

// Tries to read first and creates only if the file is missing and `create` allows it. A damaged or
// exposed key file is reported, not replaced, because a new key would leave earlier blobs
// unreadable.
common::Result<SecretBytes> user_key(bool create) {
  auto folder = key_folder();
  if (!folder) return std::move(folder).error();
  const fs::path file = *folder / "user.key";
  auto key = read_key(file);
  if (key || key.code() != "notFound") return key;
  if (!create) return storage_unavailable("no key for this user");
  return create_key(*folder, file);
}

// Additional data bound into the tag: the blob's header and description and the user's SID.
std::string associated_data(std::span<const std::uint8_t> header_and_description) {
  std::string aad(reinterpret_cast<const char*>(header_and_description.data()),
                  header_and_description.size());
  aad += linux_impl::sid_text_for_uid(::getuid());
  return aad;
}

// Runs AES-256-GCM over `in` into `out` (same length); encrypting fills `tag`, decrypting checks
// it.
bool run_gcm(const SecretBytes& key, std::span<const std::uint8_t> nonce, std::string_view aad,
             std::span<const std::uint8_t> in, std::uint8_t* out, std::uint8_t* tag, bool encrypt) {
  common::ensure_crypto_ready();
  gcry_cipher_hd_t handle = nullptr;
  if (gcry_cipher_open(&handle, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, GCRY_CIPHER_SECURE) !=
      0) {
    return false;
  }
  // An empty span may carry a null pointer, so this byte lends a valid address while the length
  // passed stays 0.
  std::uint8_t empty = 0;
  // Key, nonce and additional data have to be set in this order before any data is processed.
  bool ok = gcry_cipher_setkey(handle, key.data(), key.size()) == 0 &&
            gcry_cipher_setiv(handle, nonce.data(), nonce.size()) == 0 &&
            gcry_cipher_authenticate(handle, aad.data(), aad.size()) == 0;
  if (ok) {
    std::uint8_t* dst = in.empty() ? &empty : out;
    const std::uint8_t* src = in.empty() ? &empty : in.data();
    ok = (encrypt ? gcry_cipher_encrypt(handle, dst, in.size(), src, in.size())
                  : gcry_cipher_decrypt(handle, dst, in.size(), src, in.size())) == 0;
  }
  if (ok) {
    // When decrypting, `out` is already filled before the tag is checked, so a caller must discard
    // it if the result is false.
    ok = (encrypt ? gcry_cipher_gettag(handle, tag, kTagBytes)
                  : gcry_cipher_checktag(handle, tag, kTagBytes)) == 0;
  }
  gcry_cipher_close(handle);
  return ok;
}

}  // namespace

common::Result<SecretBytes> protect_for_current_user(std::span<const std::uint8_t> plain,
                                                     std::string_view description) {
  if (description.size() > kMaxDescriptionBytes) return storage_unavailable("description too long");
  auto key = user_key(true);
  if (!key) return std::move(key).error();
  // With a 20-byte description the prefix is 26 and the ciphertext starts at 38; 5 bytes of plain
  // text then make a blob of 59 bytes.
  const std::size_t prefix = kHeaderBytes + description.size();
  SecretBytes blob(prefix + kNonceBytes + plain.size() + kTagBytes);
  std::memcpy(blob.data(), kMagic.data(), kMagic.size());
  // Low byte first: a length of 300 is stored as 0x2C, 0x01.
  blob[4] = static_cast<std::uint8_t>(description.size() & 0xFF);
  blob[5] = static_cast<std::uint8_t>(description.size() >> 8);
  if (!description.empty())
    std::memcpy(blob.data() + kHeaderBytes, description.data(), description.size());
  const std::span<std::uint8_t> nonce(blob.data() + prefix, kNonceBytes);
  // Each blob needs a fresh nonce, since GCM loses its protection when one repeats under the same
  // key.
  common::fill_random(nonce);
  // Taken only after the header and description are filled in, because the opening side computes
  // it from the finished blob.
  const std::string aad = associated_data({blob.data(), prefix});
  if (!run_gcm(*key, nonce, aad, plain, blob.data() + prefix + kNonceBytes,
               blob.data() + blob.size() - kTagBytes, true)) {
    return storage_unavailable("encryption failed");
  }
  return blob;
}

common::Result<SecretBytes> unprotect_for_current_user(std::span<const std::uint8_t> blob) {
  // The smallest blob has 6 + 12 + 16 = 34 bytes, with empty description and data. Testing the
  // size first keeps the reads of the magic and of bytes 4 and 5 in range.
  if (blob.size() < kHeaderBytes + kNonceBytes + kTagBytes ||
      std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0) {
    return storage_unavailable("not a protected blob");
  }
  const std::size_t description_bytes = blob[4] | (std::size_t{blob[5]} << 8);
  const std::size_t prefix = kHeaderBytes + description_bytes;
  // The description length comes from the blob itself, so the size is tested again; otherwise the
  // subtraction for cipher_bytes could wrap round.
  if (blob.size() < prefix + kNonceBytes + kTagBytes) return storage_unavailable("truncated blob");
  auto key = user_key(false);
  if (!key) return std::move(key).error();
  const std::size_t cipher_bytes = blob.size() - prefix - kNonceBytes - kTagBytes;
  SecretBytes plain(cipher_bytes);
  // A copy, because run_gcm takes a writable tag pointer for both directions and the blob is
  // read-only.
  std::array<std::uint8_t, kTagBytes> tag{};
  std::memcpy(tag.data(), blob.data() + blob.size() - kTagBytes, kTagBytes);
  const std::string aad = associated_data(blob.first(prefix));
  if (!run_gcm(*key, blob.subspan(prefix, kNonceBytes), aad,
               blob.subspan(prefix + kNonceBytes, cipher_bytes), plain.data(), tag.data(), false)) {
    // A different user, a different key and changed bytes all end in this same error.
    return storage_unavailable("blob does not open for this user");
  }
  return plain;
}

}  // namespace ovrim::platform
