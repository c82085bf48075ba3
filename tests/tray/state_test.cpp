// What the tray shows for the controller's record: the icon and tooltip of
// each state, and the balloons that a sequence of looks brings.
#include "tray/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using tray::Shield;

// Feeds hand-made controller records to tray::StateView and checks the icon, tooltip and balloon
// that come back, then checks text fitting and the icon images by themselves. look() builds a
// settled record and changing() derives one in mid-change from it. A StateView remembers earlier
// looks, so the order of next() calls decides which balloons appear, and each case starts with a
// fresh view. The shared constants are never altered; cases that need a variant copy one first.
app::Look look(std::string mode, bool tunnelUp, bool blocked, std::string detail, std::uint64_t asked = 1,
               bool tunnelRuns = false) {
  app::Look l;
  l.status.Mode = std::move(mode);
  l.status.TunnelUp = tunnelUp;
  l.status.KillSwitch = blocked || mode == "irvo" || mode == "tor";
  l.status.Detail = std::move(detail);
  l.blocked = blocked;
  l.tunnelRuns = tunnelRuns;
  l.asked = asked;
  return l;
}

// Keeps the old status and raises the count of requests by one, so a change from kOff, whose count
// is 1, carries 2.
app::Look changing(const app::Look& from, std::string to) {
  app::Look l = from;
  l.changing = true;
  l.changingTo = std::move(to);
  l.asked = from.asked + 1;
  return l;
}

const app::Look kIrvoUp = look("irvo", true, false, "IRVO VPN", 1, true);
// Has the same request count and running tunnel as kIrvoUp, and blocked is false; only TunnelUp
// and the detail differ. That alone must show as Blocked.
const app::Look kTunnelDown =
    look("irvo", false, false, "IRVO VPN: no handshake with the exit since 2027-01-03T07:00:00Z", 1, true);
const app::Look kRefused = look("irvo", false, true, "IRVO control plane refused the session: 503 busy");
// TunnelUp is false here too, but for tor the icon must still be Protected.
const app::Look kTor = look("tor", false, false, "tcp-and-dns-redirected. Browser fingerprinting is not covered.");
const app::Look kOff = look("off", false, false, "off");
// The mode is off while traffic is blocked, so the icon must follow the block and not the mode.
const app::Look kHeld =
    look("off", false, true, "Lockdown from an earlier run blocks all traffic until a mode is chosen.", 1);

TEST(StateView, EachStateHasItsIconAndTooltip) {
  // An off state whose detail is not plain "off" gets that detail added to the tooltip.
  app::Look failedOff = look("off", false, false, "clear failed");
  app::Look lockdownAll = kRefused;
  // The tooltip must stay the same as for kRefused: this enforcement value does not change the
  // wording.
  lockdownAll.status.Enforcement = "lockdown-block-all";
  const struct {
    const char* name;
    app::Look look;
    Shield shield;
    std::u16string tip;
  } cases[] = {
      {"irvo up", kIrvoUp, Shield::Protected, u"IRVO VPN \u2014 protected"},
      {"tor", kTor, Shield::Protected, u"Tor \u2014 protected"},
      {"kill switch", kRefused, Shield::Blocked, u"Blocked \u2014 IRVO control plane refused the session: 503 busy"},
      {"lockdown blocks all", lockdownAll, Shield::Blocked,
       u"Blocked \u2014 IRVO control plane refused the session: 503 busy"},
      {"tunnel down", kTunnelDown, Shield::Blocked,
       u"Blocked \u2014 IRVO VPN: no handshake with the exit since 2027-01-03T07:00:00Z"},
      {"held at start", kHeld, Shield::Blocked,
       u"Blocked \u2014 Lockdown from an earlier run blocks all traffic until a mode is chosen."},
      {"changing", changing(kOff, "irvo"), Shield::Blocked, u"Blocked \u2014 switching to IRVO VPN"},
      {"changing to off", changing(kTor, "off"), Shield::Blocked, u"Blocked \u2014 switching to Off"},
      {"off", kOff, Shield::Off, u"Off \u2014 not protected"},
      {"nothing holds after a failure", failedOff, Shield::Off, u"Off \u2014 not protected: clear failed"},
  };
  for (const auto& c : cases) {
    tray::StateView view;
    const tray::Shown s = view.next(c.look);
    EXPECT_EQ(s.shield, c.shield) << c.name;
    EXPECT_EQ(s.tip, c.tip) << c.name;
    // The tooltip field has 128 units and the last is for the terminating zero.
    EXPECT_LT(s.tip.size(), 128u) << c.name;
  }
}

TEST(FitText, KeepsWithinTheLimitAndNeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";           // one unit
  const std::string clef = "\xF0\x9D\x84\x9E";       // two units (a surrogate pair)
  // The limit counts UTF-16 units with the terminating zero, so 4 leaves room for three: "abc"
  // fits, and "abcd" becomes two letters and the ellipsis. With limit 5, "ab" and a pair and "cd"
  // make six units; three may stay before the ellipsis, but the third would be half a pair, so
  // only "ab" is kept. Each byte that is not valid UTF-8 gives one replacement character, so an
  // encoded surrogate of three bytes gives three.
  const struct {
    const char* name;
    std::string text;
    std::size_t limit;
    std::u16string want;
  } cases[] = {
      {"fits", "abc", 4, u"abc"},
      {"one too long", "abcd", 4, u"ab\u2026"},
      {"empty", "", 128, u""},
      {"multi-byte", euro + euro, 3, u"\u20AC\u20AC"},
      {"pair kept whole", "a" + clef, 4, u"a\U0001D11E"},
      {"pair not split", "ab" + clef + "cd", 5, u"ab\u2026"},
      {"bad bytes", "a\xFF\xC0\x80z", 10, u"a\uFFFD\uFFFD\uFFFDz"},
      {"truncated sequence", "a\xE2\x82", 10, u"a\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", 10, u"\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray::fitText(c.text, c.limit), c.want) << c.name;

  // A long detail: the tooltip keeps 127 units and the zero, and ends in an
  // ellipsis at a character boundary.
  std::string detail;
  // Makes 160 units. With the zero and the ellipsis taken off the limit of 128, 126 units remain,
  // room for 63 whole pairs.
  for (int i = 0; i < 80; ++i) detail += clef;
  const std::u16string fitted = tray::fitText(detail, 128);
  ASSERT_LE(fitted.size(), 127u);
  EXPECT_EQ(fitted.back(), u'\u2026');
  const char16_t beforeEllipsis = fitted[fitted.size() - 2];
  // This range holds the second halves of surrogate pairs; a first half here would mean that the
  // cut went through a character.
  EXPECT_TRUE(beforeEllipsis >= 0xDC00 && beforeEllipsis <= 0xDFFF) << "a pair was split";

  tray::StateView view;
  (void)view.next(kOff);
  // The view has seen kOff before, because a refusal on the very first look brings no balloon. 300
  // letters overflow both texts, so each must fill its field up to the zero.
  const auto shown = view.next(look("irvo", false, true, std::string(300, 'x')));
  EXPECT_EQ(shown.tip.size(), 127u);
  ASSERT_TRUE(shown.balloon);
  EXPECT_EQ(shown.balloon->text.size(), 255u) << "the balloon's text has 256 units";
}

// A sequence of looks, each with the balloon it must bring (title, or none).
TEST(StateView, BalloonsComeOncePerChangeThatNeedsOne) {
  // This and the next record keep the request count of kIrvoUp: the session was lost without
  // anyone asking for a change.
  app::Look renewalFailed = look("irvo", false, true, "IRVO grant renewal failed: exit refused", 1);
  app::Look expired = look("irvo", false, true, "IRVO grant expired at 2027-01-03T08:00:00Z and could not be renewed: 503", 1);
  app::Look refusedAgain = kRefused;
  // Differs from kRefused only in the count, so the count alone must bring the second balloon.
  refusedAgain.asked = 3;
  // An empty optional means that the look must bring no balloon. On a first look only the lockdown
  // held from an earlier run brings one; a refusal or a tunnel already down stays quiet. The
  // tunnel counts as back only under the same request: kTunnelDown and kIrvoUp both carry 1, while
  // the last case raises the second to 2 and expects silence.
  const struct {
    const char* name;
    std::vector<std::pair<app::Look, std::optional<std::u16string>>> looks;
  } cases[] = {
      {"kill switch after a change",
       {{kOff, std::nullopt},
        {changing(kOff, "irvo"), std::nullopt},
        {kRefused, u"Blocked \u2014 kill switch"},
        {kRefused, std::nullopt},  // the same state looked at again
        {kRefused, std::nullopt}}},
      {"kill switch whose change the looks missed",
       {{kOff, std::nullopt}, {kRefused, u"Blocked \u2014 kill switch"}}},
      {"the same refusal asked for again",
       {{kRefused, std::nullopt}, {refusedAgain, u"Blocked \u2014 kill switch"}, {refusedAgain, std::nullopt}}},
      {"tunnel down and back",
       {{kIrvoUp, std::nullopt},
        {kTunnelDown, u"Blocked \u2014 tunnel down"},
        {kTunnelDown, std::nullopt},
        {kIrvoUp, u"IRVO VPN \u2014 protected again"},
        {kIrvoUp, std::nullopt}}},
      {"renewal failed for good",
       {{kIrvoUp, std::nullopt}, {renewalFailed, u"Blocked \u2014 IRVO VPN could not be renewed"},
        {renewalFailed, std::nullopt}}},
      {"expired while down",
       {{kIrvoUp, std::nullopt}, {kTunnelDown, u"Blocked \u2014 tunnel down"},
        {expired, u"Blocked \u2014 IRVO VPN could not be renewed"}}},
      {"lockdown holds at start",
       {{kHeld, u"Blocked \u2014 lockdown"}, {kHeld, std::nullopt}}},
      {"plain start and changes that work",
       {{kOff, std::nullopt},
        {changing(kOff, "tor"), std::nullopt},
        {kTor, std::nullopt},
        {changing(kTor, "irvo"), std::nullopt},
        {[] { auto l = kIrvoUp; l.asked = 3; return l; }(), std::nullopt},
        {[] { auto l = kOff; l.asked = 4; return l; }(), std::nullopt}}},
      {"a new tunnel is not a tunnel come back",
       {{kTunnelDown, std::nullopt}, {[] { auto l = kIrvoUp; l.asked = 2; return l; }(), std::nullopt}}},
  };
  for (const auto& c : cases) {
    tray::StateView view;
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      const auto shown = view.next(c.looks[i].first);
      const auto& want = c.looks[i].second;
      // Fatal, because the balloon is dereferenced below once one is wanted.
      ASSERT_EQ(shown.balloon.has_value(), want.has_value()) << c.name << ", look " << i;
      if (!want) continue;
      EXPECT_EQ(shown.balloon->title, *want) << c.name << ", look " << i;
      // A blocked balloon carries the detail, cut for 256 units and not for the tooltip's 128. The
      // only other balloon in the table is the one for a tunnel that came back, which has a fixed
      // text and is no warning.
      const std::u16string text = shown.shield == Shield::Blocked
                                      ? tray::fitText(c.looks[i].first.status.Detail, 256)
                                      : u"The tunnel carries traffic again.";
      EXPECT_EQ(shown.balloon->text, text) << c.name << ", look " << i;
      EXPECT_EQ(shown.balloon->warning, shown.shield == Shield::Blocked) << c.name << ", look " << i;
    }
  }
}

TEST(StateView, TheTraysOwnChangeShowsBeforeItRuns) {
  tray::StateView view;
  (void)view.next(kOff);
  // changing() shows the switch before the controller has done anything. The look that follows
  // carries count 2, one more than kOff, and must still bring its kill switch balloon although the
  // view already showed Blocked.
  const auto before = view.changing("irvo");
  EXPECT_EQ(before.shield, Shield::Blocked);
  EXPECT_EQ(before.tip, u"Blocked \u2014 switching to IRVO VPN");
  EXPECT_FALSE(before.balloon);
  // The controller counted the same change.
  const auto after = view.next(look("irvo", false, true, "IRVO control plane refused the session: x", 2));
  ASSERT_TRUE(after.balloon);
  EXPECT_EQ(after.balloon->title, u"Blocked \u2014 kill switch");
  EXPECT_EQ(after.balloon->text, u"IRVO control plane refused the session: x");
}

// The three icons must tell their states apart for a user who sees no
// colour: in grey, composed over a white taskbar, each pair differs in
// many pixels at every size (the check mark and the cross sit on the same
// shield).
TEST(StateIcons, DifferWithoutColourAtEverySize) {
  const tray::Shield shields[] = {Shield::Protected, Shield::Blocked, Shield::Off};
  // The sizes come from one shield; the other two must offer the same sizes in the same order, or
  // the pixels could not be paired.
  const auto sizes = tray::iconImages(Shield::Protected);
  ASSERT_FALSE(sizes.empty());
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    const int n = sizes[k].size;
    std::vector<std::vector<int>> grey;
    for (Shield s : shields) {
      const auto images = tray::iconImages(s);
      ASSERT_EQ(images.size(), sizes.size());
      const tray::IconImage& img = images[k];
      ASSERT_EQ(img.size, n);
      // A 40-byte header, then bottom-up 32-bit BGRA rows, then the mask.
      const std::size_t mask = static_cast<std::size_t>((n + 31) / 32) * 4 * n;
      ASSERT_EQ(img.dib.size(), 40 + static_cast<std::size_t>(n) * n * 4 + mask);
      std::vector<int> g;
      for (int i = 0; i < n * n; ++i) {
        const auto* px = img.dib.data() + 40 + static_cast<std::size_t>(i) * 4;
        // The weights add up to 1000, so white stays 255. The bytes are in BGRA order, which puts
        // red at index 2.
        const int lum = (px[2] * 299 + px[1] * 587 + px[0] * 114) / 1000;
        // Blends the grey over white by its alpha: alpha 0 gives 255, alpha 255 gives the grey
        // itself, and grey 100 at alpha 128 gives 177.
        g.push_back((lum * px[3] + 255 * (255 - px[3])) / 255);
      }
      grey.push_back(std::move(g));
    }
    for (std::size_t a = 0; a < grey.size(); ++a) {
      for (std::size_t b = a + 1; b < grey.size(); ++b) {
        int differing = 0;
        for (int i = 0; i < n * n; ++i) differing += std::abs(grey[a][i] - grey[b][i]) > 48 ? 1 : 0;
        // A sixteenth of the pixels must differ clearly: 16 of 256 at size 16, 64 of 1024 at size
        // 32.
        EXPECT_GE(differing, n * n / 16) << "size " << n << ", icons " << a << " and " << b;
      }
    }
  }
}

}  // namespace
