#pragma once
// Secret material lives in containers whose memory is overwritten with zeros when it is released:
// on destruction, on reallocation and on every error path, over the whole capacity.

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace ovrim::common {

// Overwrites n bytes at p with zeros in a way the optimiser cannot drop.
void secure_wipe(void* p, std::size_t n) noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: allocator conversion

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes that may hold secrets (serialised requests, keys, tokens).
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Text that may hold secrets. The small-string buffer inside the object itself is wiped by
// `SecretString`'s destructor as well.
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view s) : s_(s.data(), s.size()) {}
  SecretString(const SecretString& o) : s_(o.s_) {}
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.clear(); }
  SecretString& operator=(const SecretString& o) {
    if (this != &o) {
      clear();
      s_ = o.s_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      clear();
      s_ = std::move(o.s_);
      o.clear();
    }
    return *this;
  }
  ~SecretString() { clear(); }

  std::string_view view() const { return {s_.data(), s_.size()}; }
  const char* data() const { return s_.data(); }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  // Zeroes the content over the whole capacity (the inline buffer included) and empties it.
  void clear() noexcept {
    secure_wipe(s_.data(), s_.capacity());
    s_.clear();
  }
  friend bool operator==(const SecretString& a, const SecretString& b) {
    return a.view() == b.view();
  }

 private:
  WipingString s_;
};

inline std::string_view as_text(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace ovrim::common
