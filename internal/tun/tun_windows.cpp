#include "tun/tun.h"

namespace tun {

// The Wintun adapter comes with the tunnel engine; until then creating a
// system adapter fails plainly.
base::Result<std::unique_ptr<Device>> CreateTUN(const std::string& name, int) {
  return base::fail("tun: cannot create adapter \"" + name + "\": Wintun support is not in this build");
}

}  // namespace tun
