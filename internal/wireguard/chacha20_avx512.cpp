// The eight-block kernel for AVX-512VL (this file is compiled with
// -mavx512f -mavx512vl): the same code on 256-bit vectors, with the
// rotations as single instructions.
#if defined(__x86_64__)
#define IRVO_WIDE_KERNEL eightBlocksAvx512
#include "wireguard/chacha20_wide.inc"
#endif
