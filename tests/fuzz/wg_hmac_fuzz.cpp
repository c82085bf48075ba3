// Holds the protocol's HMAC (over BLAKE2s-256) to libgcrypt's
// HMAC-BLAKE2s on arbitrary input: a key length byte (any length up to
// 100, so keys longer than a block are hashed first), the key, a split
// position byte, then the message, given to ours in two pieces.
#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/init.h"
#include "fuzzutil.h"
#include "wireguard/kdf.h"

namespace {

using fuzzutil::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzutil::Input in(data, size);
  const auto m = fuzzutil::readKeyedMessage(in, 100);
  const auto& key = m.key;
  const auto& msg = m.msg;
  const auto head = m.head(), tail = m.tail();
  gcry_mac_hd_t h = nullptr;
  check(gcry_mac_open(&h, GCRY_MAC_HMAC_BLAKE2S_256, 0, nullptr) == 0, "gcry mac open");
  check(gcry_mac_setkey(h, key.data(), key.size()) == 0 && gcry_mac_write(h, msg.data(), msg.size()) == 0,
        "gcry mac");
  std::array<std::uint8_t, 32> want{}, got{};
  std::size_t len = want.size();
  check(gcry_mac_read(h, want.data(), &len) == 0, "gcry mac read");
  gcry_mac_close(h);
  check(wireguard::hmac(got, key, {head, tail}), "hmac");
  check(got == want, "HMAC-BLAKE2s matches libgcrypt");
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  check(crypto::init(), "libgcrypt initialisation");
  return 0;
}
