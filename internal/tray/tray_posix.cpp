#include "tray/tray.h"

namespace tray {

// There is no notification area here: the interactive service only waits
// for its end, as the daemon does, and its orderly stop does the rest.
base::Result<void> Run(const base::Context& ctx, app::Controller&, std::function<void()>) {
  ctx.wait();
  return {};
}

}  // namespace tray
