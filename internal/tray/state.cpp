#include "tray/state.h"

namespace tray {

namespace {

// The tooltip's 128 units and the balloon's 256 and 64, zero included.
constexpr std::size_t kTipUnits = 128;
constexpr std::size_t kInfoUnits = 256;
constexpr std::size_t kTitleUnits = 64;

std::string modeName(std::string_view mode) {
  if (mode == "irvo") return "IRVO VPN";
  if (mode == "tor") return "Tor";
  return "Off";
}

std::u16string decodeUTF8(std::string_view s) {
  std::u16string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::u16string fitText(std::string_view text, std::size_t limit) {
  std::u16string out = decodeUTF8(text);
  if (limit == 0) return {};
  if (out.size() <= limit - 1) return out;
  // Room for the ellipsis; a surrogate pair is never split.
  std::size_t keep = limit >= 2 ? limit - 2 : 0;
  if (keep > 0 && out[keep - 1] >= 0xD800 && out[keep - 1] <= 0xDBFF) --keep;
  out.resize(keep);
  if (limit >= 2) out.push_back(u'\u2026');
  return out;
}

StateView::Situation StateView::situationOf(const app::Look& look) {
  const app::Status& s = look.status;
  if (look.changing) return Situation::Changing;
  if (look.blocked) return s.Mode == "off" ? Situation::Held : Situation::KillSwitch;
  if (s.Mode == "irvo") return s.TunnelUp ? Situation::Protected : Situation::TunnelDown;
  if (s.Mode == "tor") return Situation::Protected;
  return Situation::Off;
}

Shown StateView::next(const app::Look& look) {
  const app::Status& s = look.status;
  const Situation now = situationOf(look);
  Shown out;
  std::string tip;
  switch (now) {
    case Situation::Protected:
      out.shield = Shield::Protected;
      tip = modeName(s.Mode) + " \u2014 protected";
      break;
    case Situation::Changing:
      out.shield = Shield::Blocked;
      tip = "Blocked \u2014 switching to " + modeName(look.changingTo);
      break;
    case Situation::TunnelDown:
    case Situation::KillSwitch:
    case Situation::Held:
      out.shield = Shield::Blocked;
      tip = "Blocked \u2014 " + s.Detail;
      break;
    case Situation::Off:
      out.shield = Shield::Off;
      tip = "Off \u2014 not protected";
      // A change that failed half way says why nothing holds.
      if (s.Detail != "off" && !s.Detail.empty()) tip += ": " + s.Detail;
      break;
  }
  out.tip = fitText(tip, kTipUnits);

  auto balloon = [&](std::string_view title, std::string_view text, bool warning) {
    out.balloon = Balloon{fitText(title, kTitleUnits), fitText(text, kInfoUnits), warning};
  };
  const bool sameAsked = last_ && last_->asked == look.asked;
  if (!last_) {
    if (now == Situation::Held) balloon("Blocked \u2014 lockdown", s.Detail, true);
  } else if (now == Situation::KillSwitch &&
             (last_->situation != Situation::KillSwitch || !sameAsked || last_->detail != s.Detail)) {
    // The tunnel was in place and nobody asked for a change: the grant
    // could not be renewed, and the kill switch took over.
    const bool hadTunnel = last_->situation == Situation::Protected || last_->situation == Situation::TunnelDown;
    if (hadTunnel && sameAsked && lastLook_.status.Mode == "irvo") {
      balloon("Blocked \u2014 IRVO VPN could not be renewed", s.Detail, true);
    } else {
      balloon("Blocked \u2014 kill switch", s.Detail, true);
    }
  } else if (now == Situation::TunnelDown && last_->situation == Situation::Protected && sameAsked) {
    balloon("Blocked \u2014 tunnel down", s.Detail, true);
  } else if (now == Situation::Protected && last_->situation == Situation::TunnelDown && sameAsked) {
    balloon("IRVO VPN \u2014 protected again", "The tunnel carries traffic again.", false);
  }
  last_ = Seen{now, look.asked, s.Detail};
  lastLook_ = look;
  return out;
}

Shown StateView::changing(std::string_view mode) {
  app::Look look = lastLook_;
  look.changing = true;
  look.changingTo = std::string(mode);
  ++look.asked;  // the tray's own change, not yet counted by the controller
  return next(look);
}

}  // namespace tray
