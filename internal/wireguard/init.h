// Process-wide initialisation of the cryptographic library, done once by
// main() (and test main) before any other use of this module.
#pragma once

namespace wireguard {

// Initialises libgcrypt, which gives the module its random numbers, once
// (version check, no locked-memory pool: our own buffers wipe themselves).
// The protocol's algorithms are this module's own. Safe to call more than
// once; false when the library is too old.
bool initCrypto();

}  // namespace wireguard
