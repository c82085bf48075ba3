// The eight-block kernel for AVX2 (this file is compiled with -mavx2).
#if defined(__x86_64__)
#define IRVO_WIDE_KERNEL eightBlocksAvx2
#include "wireguard/chacha20_wide.inc"
#endif
