// Process-wide initialisation of the cryptographic library, done once by
// main() (and test main) before any other use of this module.
#pragma once

namespace wireguard {

// Initialises libgcrypt once (version check, no locked-memory pool: our own
// buffers wipe themselves) and checks that every algorithm the protocol
// needs is available. Safe to call more than once; false when unusable.
bool initCrypto();

}  // namespace wireguard
