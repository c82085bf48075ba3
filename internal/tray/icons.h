// The tray's state icons. Their images are drawn at build time by the
// project's icon generator (cmd/irvo-desktop/res/make-icon.py).
#pragma once

#include <cstdint>
#include <span>

namespace tray {

// What the icon tells at a glance; each looks different without colour too.
enum class Shield {
  Protected,  // a mode is in force: a check mark on the shield
  Blocked,    // the kill switch, a dropped tunnel or a change under way: a cross
  Off,        // nothing protects the machine: the shield's outline, struck through
};

// One size of an icon as an .ico file stores it: a 32-bit bitmap of double
// height (colour, then the AND mask), which CreateIconFromResourceEx takes.
struct IconImage {
  int size = 0;  // width and height in pixels
  std::span<const std::uint8_t> dib;
};

// The images of a state's icon, smallest first.
std::span<const IconImage> iconImages(Shield s);

}  // namespace tray
