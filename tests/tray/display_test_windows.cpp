// The tray's state on Windows' own window system, in a Wine virtual
// desktop whose taskbar has a notification area: the controller is driven
// through each state, the icon and tooltip the tray set are read back, and
// the notification area is captured from the screen, once per state, as a
// person would see it. The three icons must differ there, pixel by pixel.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "doubles.h"
#include "support/recording_ui.h"
#include "tray/tray.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tray::Shield;

// Runs tray::Run on a thread of its own against the system's window calls, wrapped in a recorder,
// while the test thread drives a controller built on recording doubles. Each step changes the
// controller, waits until the newest recorded icon change carries the expected tooltip, then
// captures the screen until two pictures agree. The first picture of each shield is kept for the
// comparison at the end. The scope must be cancelled and the thread joined before the fixture's
// members go, since Run uses them by reference.
constexpr auto kLimit = 60s;  // Wine may have to start its desktop first

// The notification area's pixels: the right end of the taskbar, where the
// shell draws the icons, as 32-bit BGRA rows.
struct Capture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;

  // Only the blue, green and red bytes are compared, since the fourth byte of a screen copy
  // carries no colour. The loops stop at the end of the shorter buffer.
  std::size_t differingPixels(const Capture& o) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < bgra.size() && i + 3 < o.bgra.size(); i += 4) {
      if (bgra[i] != o.bgra[i] || bgra[i + 1] != o.bgra[i + 1] || bgra[i + 2] != o.bgra[i + 2]) ++n;
    }
    return n;
  }
  // Pixels clearly of a hue: green (protected) or red (blocked).
  std::size_t count(bool green) const {
    // A hue counts only when it leads both other channels by a margin, so greys and white never
    // match. With red 60, green 150 and blue 60 the pixel is green, as 150 is over 100 and over 60
    // + 40; red 200 with 50 and 50 is red, as 200 is over 50 + 60.
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
      const int b = bgra[i], g = bgra[i + 1], r = bgra[i + 2];
      if (green ? (g > 100 && g > r + 40 && g > b + 40) : (r > 120 && r > g + 60 && r > b + 60)) ++n;
    }
    return n;
  }

  // A 32-bit bottom-up BMP, for a person to look at.
  bool save(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const std::uint32_t dataSize = static_cast<std::uint32_t>(bgra.size());
    BITMAPFILEHEADER fh{};
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
    fh.bfSize = fh.bfOffBits + dataSize;
    BITMAPINFOHEADER ih{};
    ih.biSize = sizeof ih;
    ih.biWidth = width;
    // Matches the row order that capture() asks GetDIBits for, so the picture is not upside down.
    ih.biHeight = -height;  // top-down rows
    ih.biPlanes = 1;
    ih.biBitCount = 32;
    bool ok = std::fwrite(&fh, sizeof fh, 1, f) == 1 && std::fwrite(&ih, sizeof ih, 1, f) == 1 &&
              std::fwrite(bgra.data(), 1, bgra.size(), f) == bgra.size();
    return std::fclose(f) == 0 && ok;
  }
};

std::optional<RECT> trayArea() {
  HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr);
  if (taskbar == nullptr || !IsWindowVisible(taskbar)) return std::nullopt;
  RECT r{};
  if (!GetWindowRect(taskbar, &r)) return std::nullopt;
  // Keeps the last 120 pixels of the bar, or the whole bar if it is narrower: a bar from 0 to 1024
  // gives 904 to 1024.
  r.left = std::max(r.left, r.right - 120);
  return r;
}

std::optional<Capture> capture() {
  const auto area = trayArea();
  if (!area) return std::nullopt;
  Capture c;
  c.width = area->right - area->left;
  c.height = area->bottom - area->top;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, c.width, c.height);
  HGDIOBJ old = SelectObject(mem, bmp);
  const bool copied = BitBlt(mem, 0, 0, c.width, c.height, screen, area->left, area->top, SRCCOPY) != FALSE;
  // GetDIBits requires that the bitmap is not selected into a device context, so the old one goes
  // back first; that also lets DeleteObject free the bitmap.
  SelectObject(mem, old);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = c.width;
  bi.bmiHeader.biHeight = -c.height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  // Rows of 32-bit pixels need no padding, so width * height * 4 is the exact size.
  c.bgra.resize(static_cast<std::size_t>(c.width) * c.height * 4);
  const int rows = GetDIBits(mem, bmp, 0, c.height, c.bgra.data(), &bi, DIB_RGB_COLORS);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  if (!copied || rows != c.height) return std::nullopt;
  return c;
}

class Win32Display : public testing::Test {
 protected:
  void SetUp() override {
    auto sys = tray::systemUI();
    ASSERT_TRUE(sys) << sys.error().text;
    auto owned = std::make_unique<traytest::RecordingUI>(std::move(*sys));
    ui = owned.get();
    uiOwner = std::move(owned);
  }
  // A failed ASSERT leaves the test body early with Run still going. Destroying a joinable
  // std::thread ends the process, and Run still uses the controller and the UI, so it is cancelled
  // and joined here. After a full run the thread is already joined and nothing is left to do.
  void TearDown() override {
    if (runner.joinable()) {
      scope.cancel();
      runner.join();
    }
  }

  void start() {
    std::promise<base::Result<void>> p;
    result = p.get_future();
    // The promise moves into the thread, which hands Run's result to the future; the lambda is
    // mutable because set_value changes the promise.
    runner = std::thread([this, p = std::move(p)]() mutable {
      p.set_value(tray::Run(scope.ctx, *ctrl, *ui, tray::RunOptions{{}, 50ms}));
    });
  }

  std::vector<traytest::RecordingUI::IconCall> modifies() const {
    std::vector<traytest::RecordingUI::IconCall> out;
    for (const auto& c : ui->iconCalls()) {
      if (c.command == tray::kNimModify) out.push_back(c);
    }
    return out;
  }

  ::testing::AssertionResult waitTip(const std::u16string& tip) {
    const auto end = Clock::now() + kLimit;
    // Only the newest change counts. The tunnel-back step expects the same tooltip as the
    // protected step, and it cannot pass on that older record because tunnel-down came between
    // them.
    while (Clock::now() < end) {
      const auto m = modifies();
      if (!m.empty() && std::u16string(m.back().record.head.tip.data()) == tip) {
        return ::testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionFailure() << "the tooltip never came";
  }

  // The notification area once the shell has drawn what the last change
  // asked for: two captures in a row that agree, after a moment.
  std::optional<Capture> settledCapture() {
    // A failed capture empties last, so two good captures in a row are needed, which takes at
    // least 600ms. When the time runs out the latest capture is returned even if it never settled,
    // or nothing if that one failed.
    std::optional<Capture> last;
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      std::this_thread::sleep_for(300ms);
      auto now = capture();
      if (now && last && now->differingPixels(*last) == 0) return now;
      last = std::move(now);
    }
    return last;
  }

  std::shared_ptr<traytest::World> world = std::make_shared<traytest::World>();
  // Built from world, so it must stay declared after it.
  std::unique_ptr<app::Controller> ctrl = traytest::makeController(world);
  base::Context::WithCancelResult scope = base::Context::WithCancel(base::Context::Background());
  std::unique_ptr<tray::UI> uiOwner;
  traytest::RecordingUI* ui = nullptr;
  std::thread runner;
  std::future<base::Result<void>> result;
};

TEST_F(Win32Display, EachStateIsSeenInTheNotificationArea) {
  start();
  ASSERT_TRUE(waitTip(u"Off \u2014 not protected"));
  // The tooltip was found in a modify call, and the add must come before it, hence at least two
  // calls. The add uses a shorter record than the later changes, which must give the full
  // NOTIFYICONDATAW size.
  const auto calls = ui->iconCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].command, tray::kNimAdd);
  EXPECT_TRUE(calls[0].result) << "the virtual desktop's shell took the icon";
  EXPECT_EQ(calls[0].record.head.size, 296u);
  EXPECT_EQ(calls[0].record.head.flags, 7u);

  const auto bg = base::Context::Background();
  // The order matters, as each step starts from the state the one before it left: the tunnel can
  // only go down after irvo was chosen.
  const struct {
    const char* name;
    std::function<void()> drive;
    Shield shield;
    std::u16string tip;
    bool balloon;
  } steps[] = {
      {"off", [] {}, Shield::Off, u"Off \u2014 not protected", false},
      {"protected", [&] { ASSERT_TRUE(ctrl->SetMode(bg, "irvo")); }, Shield::Protected,
       u"IRVO VPN \u2014 protected", false},
      {"tunnel-down",
       [&] { ctrl->MarkTunnel(ctrl->CurrentTunnel().generation, false, "IRVO VPN: no handshake with the exit"); },
       Shield::Blocked, u"Blocked \u2014 IRVO VPN: no handshake with the exit", true},
      {"tunnel-back", [&] { ctrl->MarkTunnel(ctrl->CurrentTunnel().generation, true, "IRVO VPN"); },
       Shield::Protected, u"IRVO VPN \u2014 protected", true},
      {"tor", [&] { ASSERT_TRUE(ctrl->SetMode(bg, "tor")); }, Shield::Protected, u"Tor \u2014 protected", false},
      {"blocked",
       [&] {
         // SetMode is still expected to succeed here: a refused Connect shows as the blocked
         // state, not as an error from the call.
         world->setFailure("Connect", "503 busy");
         ASSERT_TRUE(ctrl->SetMode(bg, "irvo"));
       },
       Shield::Blocked, u"Blocked \u2014 IRVO control plane refused the session: 503 busy", true},
      {"off-again", [&] { ASSERT_TRUE(ctrl->SetMode(bg, "off")); }, Shield::Off, u"Off \u2014 not protected", false},
  };
  // Indexed by the enum's value. Protected comes up in three steps and the other two shields in
  // two each; only the first picture of each is kept, though every step saves its own file.
  std::optional<Capture> seen[3];  // by Shield
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // An ASSERT inside the lambda returns only from the lambda, so the failure has to be passed on
    // here to stop the test.
    ASSERT_NO_FATAL_FAILURE(s.drive());
    ASSERT_TRUE(waitTip(s.tip));
    const auto m = modifies();
    const auto& last = m.back();
    EXPECT_TRUE(last.whole);
    EXPECT_EQ(last.record.head.size, sizeof(NOTIFYICONDATAW));
    EXPECT_TRUE(last.result) << "the shell refused the change";
    EXPECT_EQ(ui->shieldOf(last.record.head.icon), s.shield);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(reinterpret_cast<HICON>(static_cast<std::uintptr_t>(last.record.head.icon)), &info))
        << "not an icon of the system's";
    // GetIconInfo creates new bitmaps that the caller must delete; the colour one is null for a
    // black and white icon.
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    if (s.balloon) {
      bool any = false;
      for (const auto& c : m) any = any || (c.record.head.flags & tray::kNifInfo) != 0;
      EXPECT_TRUE(any) << "no balloon";
    }

    auto shot = settledCapture();
    ASSERT_TRUE(shot) << "the taskbar could not be captured";
    EXPECT_TRUE(shot->save(std::string("tray-") + s.name + ".bmp"));
    auto& slot = seen[static_cast<int>(s.shield)];
    if (!slot) slot = std::move(shot);
  }

  // As a person sees them: the three icons differ in the notification
  // area, and each shows its own colour there (or, when off, neither).
  for (int a = 0; a < 3; ++a) {
    ASSERT_TRUE(seen[a]);
    for (int b = a + 1; b < 3; ++b) {
      EXPECT_GT(seen[a]->differingPixels(*seen[b]), 40u) << "states " << a << " and " << b << " look alike";
    }
  }
  const auto& prot = *seen[static_cast<int>(Shield::Protected)];
  const auto& blocked = *seen[static_cast<int>(Shield::Blocked)];
  const auto& off = *seen[static_cast<int>(Shield::Off)];
  // Up to four stray pixels of the wrong hue are tolerated.
  EXPECT_GT(prot.count(true), 40u);
  EXPECT_LT(prot.count(false), 5u);
  EXPECT_GT(blocked.count(false), 40u);
  EXPECT_LT(blocked.count(true), 5u);
  EXPECT_LT(off.count(true) + off.count(false), 5u);

  // The result is awaited before the join, so a Run that ignores the cancel is reported as a
  // failure first. Once joined, the thread can add no more calls, and the last one recorded must
  // be the icon's removal.
  scope.cancel();
  ASSERT_EQ(result.wait_for(kLimit), std::future_status::ready);
  runner.join();
  EXPECT_TRUE(result.get());
  const auto end = ui->iconCalls();
  EXPECT_EQ(end.back().command, tray::kNimDelete);
  EXPECT_TRUE(end.back().result);
}

}  // namespace
