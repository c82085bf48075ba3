// The notification-area icon of the interactive service: a hidden window,
// an icon whose menu switches modes, and the thread's message loop, which
// is also the service's foreground wait.
#pragma once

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
base::Result<void> Run(const base::Context& ctx, app::Controller& ctrl, std::function<void()> endSession = {});

// The same on a given window system.
base::Result<void> Run(const base::Context& ctx, app::Controller& ctrl, UI& ui,
                       std::function<void()> endSession = {});

// The command word of a menu identifier: "irvo", "tor", "off", or "quit"
// for every other identifier.
std::string_view commandID(std::uint16_t id);

// Asks the controller for the mode of a command word ("quit" is "off");
// other words do nothing. The controller's answer is not shown anywhere.
void applyCommand(std::string_view word, app::Controller& ctrl, const base::Context& ctx);

}  // namespace tray
