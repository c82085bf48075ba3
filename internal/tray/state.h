// What the tray shows of the controller's record: the icon, a tooltip that
// names the state and its short detail, and a balloon when the state has
// changed in a way the user must hear about.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/controller.h"
#include "tray/icons.h"

namespace tray {

struct Balloon {
  std::u16string title;
  std::u16string text;
  bool warning = false;  // the machine is blocked: the warning icon
  bool operator==(const Balloon&) const = default;
};

struct Shown {
  Shield shield = Shield::Off;
  std::u16string tip;
  std::optional<Balloon> balloon;  // due with this change
};

// Follows the looks at the record one after another and says what to show
// for each. A balloon comes once per change of state, never for a look that
// found the state as it was:
// - the kill switch holds where a mode was asked for;
// - VPN mode's tunnel stops carrying traffic, or carries it again;
// - the tunnel's grant could not be renewed and the kill switch took over;
// - at the first look, the kill switch already holds without a mode (a
//   lockdown that an earlier run left).
class StateView {
 public:
  Shown next(const app::Look& look);
  // A change to mode that the tray itself is about to ask for, before it
  // blocks in it: shown as a change under way.
  Shown changing(std::string_view mode);

 private:
  enum class Situation { Off, Protected, TunnelDown, KillSwitch, Held, Changing };
  struct Seen {
    Situation situation = Situation::Off;
    std::uint64_t asked = 0;
    std::string detail;
  };
  static Situation situationOf(const app::Look& look);

  std::optional<Seen> last_;
  app::Look lastLook_;
};

// text as UTF-16 in at most limit units, the terminating zero included:
// shortened with an ellipsis at a character boundary when it does not fit.
// Bytes that are not UTF-8 become U+FFFD.
std::u16string fitText(std::string_view text, std::size_t limit);

}  // namespace tray
