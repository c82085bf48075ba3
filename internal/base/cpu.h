// What the CPU offers beyond the x86-64 baseline, for code that picks a
// vector kernel at run time. Each answer is asked of the CPU once per
// process. On other architectures every answer is false.
#pragma once

namespace base::cpu {

bool hasAvx2();
// AVX-512 Foundation with the 128- and 256-bit forms (VL) and the byte and
// word instructions (BW): every AVX-512 CPU but the first Xeon Phi.
bool hasAvx512();
// The above with the 52-bit integer multiply-adds (IFMA).
bool hasAvx512ifma();

}  // namespace base::cpu
