// Zeroing that the optimiser cannot drop, and a byte buffer shared between
// copies of a record so that wiping one copy wipes it for all holders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

void secureZero(void* p, std::size_t n);

// A reference to a byte buffer shared by all copies. The bytes are zeroed
// when the last holder drops them. An empty SharedBytes holds no buffer.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::span<const std::uint8_t> bytes);

  bool empty() const { return !buf_ || buf_->empty(); }
  std::size_t size() const { return buf_ ? buf_->size() : 0; }
  const std::uint8_t* data() const { return buf_ ? buf_->data() : nullptr; }
  std::span<const std::uint8_t> bytes() const { return {data(), size()}; }

  // Zeroes the bytes in place for every holder; the length stays.
  void wipe() const;

  // Whether both refer to the same buffer (not merely equal bytes).
  bool sharesWith(const SharedBytes& o) const { return buf_ && buf_ == o.buf_; }

 private:
  struct Buffer : std::vector<std::uint8_t> {
    using std::vector<std::uint8_t>::vector;
    ~Buffer();
  };
  std::shared_ptr<Buffer> buf_;
};

}  // namespace base

namespace base {

// A text that holds a secret (a configuration text carrying a private key):
// zeroed when dropped, never copied implicitly.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.clear(); }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      clear();
      s_ = std::move(o.s_);
      o.clear();
    }
    return *this;
  }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { clear(); }

  const std::string& str() const { return s_; }
  std::string_view view() const { return s_; }
  void clear() {
    if (s_.capacity() > 0) secureZero(s_.data(), s_.capacity());
    s_.clear();
  }

 private:
  std::string s_;
};

}  // namespace base
