#include "wireguard/init.h"

#include <gcrypt.h>

#include <mutex>

namespace wireguard {

namespace {

bool algorithmsAvailable() {
  return gcry_md_test_algo(GCRY_MD_BLAKE2S_256) == 0 && gcry_md_test_algo(GCRY_MD_BLAKE2S_128) == 0 &&
         gcry_mac_test_algo(GCRY_MAC_HMAC_BLAKE2S_256) == 0 && gcry_cipher_test_algo(GCRY_CIPHER_CHACHA20) == 0;
}

}  // namespace

bool initCrypto() {
  // The one sanctioned piece of process-wide state: libgcrypt itself is
  // process-wide and must be set up exactly once.
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      if (!gcry_check_version("1.10.0")) return;
      // Locked secure memory is a small fixed pool needing privileges; keys
      // here live in buffers that wipe themselves instead.
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    ok = algorithmsAvailable();
  });
  return ok;
}

}  // namespace wireguard
