// The notification-area icon of the interactive service: a hidden window,
// an icon whose menu switches modes, and the thread's message loop, which
// is also the service's foreground wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "app/controller.h"
#include "base/context.h"
#include "base/error.h"
#include "tray/ui.h"

namespace tray {

// The callback message the icon sends to the hidden window (WM_USER + 1).
inline constexpr std::uint32_t kCallbackMessage = kWmUser + 1;
// The hidden window's timer that looks at the controller's record.
inline constexpr std::uint64_t kLookTimer = 1;

struct RunOptions {
  // The service's orderly stop at the end of the session (see Run).
  std::function<void()> endSession;
  // How often the window thread looks at the controller's record to keep
  // the icon, its tooltip and the balloons true (StateView); zero keeps
  // the shield and the product's name that the icon was added with.
  std::chrono::milliseconds lookEvery{0};
};

// Shows the icon and pumps the calling thread's messages until ctx ends,
// the hidden window is destroyed or fetching a message fails; then sets
// the mode to "off", removes the icon and returns the result of that last
// change. Fails without touching the mode only when the window system
// cannot be loaded.
//
// At logoff and shutdown Windows ends a program with windows without
// calling its console handler: the window agrees to WM_QUERYENDSESSION and,
// on WM_ENDSESSION for an ending session, calls endSession before it
// returns, since the process may end any time after that ("WM_ENDSESSION").
// endSession is the service's orderly stop.
//
// On Windows the icon shows the controller's state, looked at every second.
// Elsewhere there is no notification area: Run only waits for ctx to end
// and leaves the mode to the service's stop.
base::Result<void> Run(const base::Context& ctx, app::Controller& ctrl, std::function<void()> endSession = {});

// The same on a given window system, with the icon as it was added.
base::Result<void> Run(const base::Context& ctx, app::Controller& ctrl, UI& ui,
                       std::function<void()> endSession = {});
// The same with options.
base::Result<void> Run(const base::Context& ctx, app::Controller& ctrl, UI& ui, RunOptions options);

// The command word of a menu identifier: "irvo", "tor", "off", or "quit"
// for every other identifier.
std::string_view commandID(std::uint16_t id);

// Asks the controller for the mode of a command word ("quit" is "off");
// other words do nothing. The controller's answer is not shown anywhere.
void applyCommand(std::string_view word, app::Controller& ctrl, const base::Context& ctx);

}  // namespace tray
