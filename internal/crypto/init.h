// Process-wide initialisation of the cryptographic library, done once by
// main() (and test main) before any other use of this module.
#pragma once

namespace crypto {

// Initialises libgcrypt, which gives this module its random numbers, once
// (version check, no locked-memory pool: our own buffers wipe themselves).
// The algorithms themselves are this module's own. Safe to call more than
// once; false when the library is too old.
bool init();

// Whether the random source has been set up (by init(), or by whoever else
// in this process set up libgcrypt).
bool initialised();

}  // namespace crypto
