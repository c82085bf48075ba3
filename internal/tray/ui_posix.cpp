#include <memory>

#include "tray/headless.h"
#include "tray/ui.h"

namespace tray {

// There is no notification area here: the headless stand-in gives the tray
// its hidden window and message loop, so the interactive service waits like
// the daemon does and still stops through the tray.
base::Result<std::unique_ptr<UI>> systemUI() { return std::unique_ptr<UI>(std::make_unique<Headless>()); }

}  // namespace tray
