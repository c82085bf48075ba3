#include <chrono>
#include <utility>

#include "tray/tray.h"

namespace tray {

base::Result<void> Run(const base::Context& ctx, app::Controller& ctrl, std::function<void()> endSession) {
  auto ui = systemUI();
  if (!ui) return std::unexpected(ui.error());
  // As often as the supervisor looks at the tunnel.
  return Run(ctx, ctrl, **ui, RunOptions{std::move(endSession), std::chrono::seconds(1)});
}

}  // namespace tray
