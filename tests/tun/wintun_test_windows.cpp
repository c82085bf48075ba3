// The Wintun device against the stand-in wintun.dll: where the DLL is
// looked for, what each failure says, the adapter it asks for, packets in
// both directions, a full ring, a session the driver ends, and that no
// call reaches the DLL after Close has ended the session.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/wintext.h"
#include "fakewintun_hooks.h"
#include "tun/tun.h"
#include "tun/wintun.h"

namespace {

namespace fs = std::filesystem;
using tuntest::exeDir;
using tuntest::FakeWintun;

constexpr const char* kName = "IRVO";
constexpr const wchar_t* kWName = L"IRVO";

// A folder of the test's own under the temporary folder, removed after.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> seq{0};
    path_ = fs::temp_directory_path() /
            (L"irvo-tun-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(seq++));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return p;
}

struct MTUCall {
  std::uint64_t luid = 0;
  int mtu = 0;
  int calls = 0;
};

class Wintun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake.ready()) << "the stand-in wintun.dll is missing beside the test"; }

  tun::WintunOptions options() {
    tun::WintunOptions o;
    o.name = kName;
    o.mtu = 1420;
    o.setMTU = [this](std::uint64_t luid, int mtu) -> base::Result<void> {
      mtuCall.luid = luid;
      mtuCall.mtu = mtu;
      ++mtuCall.calls;
      return {};
    };
    return o;
  }

  std::unique_ptr<tun::Device> open(tun::WintunOptions o) {
    auto d = tun::CreateWintun(o);
    EXPECT_TRUE(d.has_value()) << d.error().text;
    return d ? std::move(*d) : nullptr;
  }

  // Every Wintun call the device made kept to the documented rules.
  void expectCleanlyClosed() {
    auto r = fake.record(kWName);
    EXPECT_EQ(r.misuses, 0);
    EXPECT_FALSE(r.open);
    EXPECT_EQ(r.adaptersClosed, r.adaptersCreated);
    EXPECT_EQ(r.sessionsEnded, r.sessionsStarted);
  }

  FakeWintun fake;
  MTUCall mtuCall;
};

// ---- loading and creating ----

TEST_F(Wintun, FailuresBeforeTheDeviceExistsSayWhatAndWhy) {
  ScratchDir empty;
  struct Case {
    const char* what;
    std::function<void(tun::WintunOptions&, FakeWintun&)> arrange;
    std::string want;
    bool adapterCreated;
  };
  const std::string quoted = std::string("\"") + kName + "\"";
  const Case cases[] = {
      {"no wintun.dll in the folder",
       [&](tun::WintunOptions& o, FakeWintun&) { o.dllDirectory = base::narrow(empty.path().wstring()); },
       "tun: cannot load wintun.dll: " + base::systemErrorText(ERROR_MOD_NOT_FOUND), false},
      {"a wintun.dll without a function we need",
       [&](tun::WintunOptions& o, FakeWintun&) { o.dllDirectory = base::narrow((exeDir() / L"lacking").wstring()); },
       "tun: wintun.dll has no function WintunGetReadWaitEvent: " + base::systemErrorText(ERROR_PROC_NOT_FOUND),
       false},
      {"the adapter is refused",
       [](tun::WintunOptions&, FakeWintun& f) { f.failNext("WintunCreateAdapter", ERROR_ACCESS_DENIED); },
       "tun: cannot create Wintun adapter " + quoted + ": " + base::systemErrorText(ERROR_ACCESS_DENIED), false},
      {"the session is refused",
       [](tun::WintunOptions&, FakeWintun& f) { f.failNext("WintunStartSession", ERROR_NOT_ENOUGH_MEMORY); },
       "tun: cannot start a Wintun session on " + quoted + ": " + base::systemErrorText(ERROR_NOT_ENOUGH_MEMORY),
       true},
      {"the MTU is refused",
       [](tun::WintunOptions& o, FakeWintun&) {
         o.setMTU = [](std::uint64_t, int) -> base::Result<void> { return base::fail("IPv4: no such interface"); };
       },
       "tun: cannot set the MTU of " + quoted + " to 1420: IPv4: no such interface", true},
      {"an empty name", [](tun::WintunOptions& o, FakeWintun&) { o.name.clear(); }, "tun: invalid adapter name \"\"",
       false},
      {"a name too long for Wintun", [](tun::WintunOptions& o, FakeWintun&) { o.name = std::string(128, 'a'); },
       "tun: invalid adapter name \"" + std::string(128, 'a') + "\"", false},
      {"a negative MTU", [](tun::WintunOptions& o, FakeWintun&) { o.mtu = -1; }, "tun: invalid MTU -1", false},
      {"a ring that is no power of two", [](tun::WintunOptions& o, FakeWintun&) { o.ringCapacity = 3u << 20; },
       "tun: invalid ring capacity 3145728 (a power of two from 128 KiB to 64 MiB)", false},
      {"a ring below Wintun's least", [](tun::WintunOptions& o, FakeWintun&) { o.ringCapacity = 64u << 10; },
       "tun: invalid ring capacity 65536 (a power of two from 128 KiB to 64 MiB)", false},
      {"a ring above Wintun's most", [](tun::WintunOptions& o, FakeWintun&) { o.ringCapacity = 128u << 20; },
       "tun: invalid ring capacity 134217728 (a power of two from 128 KiB to 64 MiB)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.reset();
    auto o = options();
    c.arrange(o, fake);
    auto d = tun::CreateWintun(o);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text, c.want);
    auto r = fake.record(kWName);
    EXPECT_EQ(r.adaptersCreated, c.adapterCreated ? 1 : 0);
    EXPECT_FALSE(r.open) << "a failed start leaves no adapter behind";
    EXPECT_EQ(r.sessionsEnded, r.sessionsStarted);
    EXPECT_EQ(r.misuses, 0);
  }
}

TEST_F(Wintun, EveryConnectAsksForTheSameGuidForTheName) {
  auto guidOf = [&](const std::string& name, const wchar_t* wname) {
    auto opts = options();
    opts.name = name;
    auto dev = open(opts);
    EXPECT_NE(dev, nullptr) << name;
    if (dev) dev->Close();
    auto r = fake.record(wname);
    EXPECT_TRUE(r.guidRequested) << name;
    return r.guid;
  };
  const GUID first = guidOf(kName, kWName);
  const GUID again = guidOf(kName, kWName);
  const GUID other = guidOf("IRVO-2", L"IRVO-2");
  EXPECT_TRUE(IsEqualGUID(first, again));
  EXPECT_FALSE(IsEqualGUID(first, other));
  EXPECT_EQ(first.Data3 & 0xf000, 0x8000) << "a version-8 (custom) UUID";
  EXPECT_EQ(first.Data4[0] & 0xc0, 0x80) << "of the standard variant";
}

TEST_F(Wintun, AdapterIsTheOneAskedFor) {
  auto dev = open(options());
  ASSERT_NE(dev, nullptr);
  auto r = fake.record(kWName);
  EXPECT_TRUE(r.open);
  EXPECT_EQ(r.adaptersCreated, 1);
  EXPECT_EQ(std::wstring(r.tunnelType), L"WireGuard");
  EXPECT_TRUE(r.guidRequested) << "a GUID of ours keeps one network profile";
  EXPECT_EQ(r.sessionsStarted, 1);
  EXPECT_EQ(r.ringCapacity, tun::kWintunDefaultRing);
  EXPECT_EQ(mtuCall.calls, 1);
  EXPECT_EQ(mtuCall.luid, r.luid) << "the MTU goes to this adapter's interfaces";
  EXPECT_EQ(mtuCall.mtu, 1420);
  EXPECT_EQ(dev->MTU(), 1420);
  EXPECT_EQ(dev->Name().value_or(""), kName);
  dev->Close();
  expectCleanlyClosed();
}

TEST_F(Wintun, NoMTUAskedLeavesTheInterfacesAlone) {
  auto o = options();
  o.mtu = 0;
  auto dev = open(o);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(mtuCall.calls, 0);
  dev->Close();
  expectCleanlyClosed();
}

TEST_F(Wintun, DroppingTheDeviceClosesTheAdapter) {
  auto dev = open(options());
  ASSERT_NE(dev, nullptr);
  dev.reset();
  expectCleanlyClosed();
}

// wintun.dll comes from the application's folder or the system's, never
// from the current folder or PATH: a copy of this test runs from a folder
// of its own with a wintun.dll only in its current folder and on PATH,
// then again with one beside it.
TEST_F(Wintun, DLLIsTakenFromTheApplicationFolderOnly) {
  ScratchDir scratch;
  const fs::path app = scratch.path() / L"app";
  const fs::path cwd = scratch.path() / L"cwd";
  fs::create_directories(app);
  fs::create_directories(cwd);
  const fs::path self = app / L"test_tun_copy.exe";
  fs::copy_file(exeDir() / L"test_tun.exe", self);
  fs::copy_file(exeDir() / L"wintun.dll", cwd / L"wintun.dll");

  auto runChild = [&](const wchar_t* expect) -> DWORD {
    std::wstring oldPath(32767, L'\0');
    oldPath.resize(GetEnvironmentVariableW(L"PATH", oldPath.data(), static_cast<DWORD>(oldPath.size())));
    SetEnvironmentVariableW(L"PATH", (cwd.wstring() + L";" + oldPath).c_str());
    SetEnvironmentVariableW(L"IRVO_TUN_CHILD_EXPECT", expect);
    std::wstring cmd = L"\"" + self.wstring() + L"\" --gtest_filter=WintunChild.*";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(), &si, &pi);
    SetEnvironmentVariableW(L"IRVO_TUN_CHILD_EXPECT", nullptr);
    SetEnvironmentVariableW(L"PATH", oldPath.c_str());
    if (!ok) return 1000 + GetLastError();
    DWORD code = 2000;
    if (WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    else TerminateProcess(pi.hProcess, 3000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
  };

  EXPECT_EQ(runChild(L"missing"), 0u) << "the copy found a wintun.dll outside its own folder";
  fs::copy_file(exeDir() / L"wintun.dll", app / L"wintun.dll");
  EXPECT_EQ(runChild(L"loads"), 0u) << "the copy did not take the wintun.dll beside it";
}

// The child half of the test above; skipped in an ordinary run.
TEST(WintunChild, LoadsAsExpected) {
  wchar_t expect[32] = {};
  if (GetEnvironmentVariableW(L"IRVO_TUN_CHILD_EXPECT", expect, 32) == 0) GTEST_SKIP() << "runs as a child only";
  tun::WintunOptions o;
  o.name = "IRVOCHILD";
  auto d = tun::CreateWintun(o);
  if (std::wstring(expect) == L"missing") {
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text, "tun: cannot load wintun.dll: " + base::systemErrorText(ERROR_MOD_NOT_FOUND));
  } else {
    ASSERT_TRUE(d.has_value()) << d.error().text;
    (*d)->Close();
  }
}

// ---- packets ----

TEST_F(Wintun, PacketsCrossByteForByteBothWays) {
  auto dev = open(options());
  ASSERT_NE(dev, nullptr);
  // The smallest, an IPv4 header, IPv6's least MTU, a common MTU, the
  // largest Wintun carries.
  const std::size_t sizes[] = {1, 20, 1280, 1500, tun::kWintunMaxPacket};
  std::vector<std::uint8_t> buf(tun::kWintunMaxPacket);
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const auto in = pattern(size, 0x11);
    ASSERT_EQ(fake.inject(kWName, in.data(), static_cast<DWORD>(in.size())), 0u);
    auto n = dev->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text;
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + *n), in);

    const auto out = pattern(size, 0x5A);
    auto w = dev->Write(out);
    ASSERT_TRUE(w.has_value()) << w.error().text;
    EXPECT_EQ(fake.sent(kWName), out);
  }
  dev->Close();
  expectCleanlyClosed();
}

TEST_F(Wintun, PacketsKeepTheirOrder) {
  auto dev = open(options());
  ASSERT_NE(dev, nullptr);
  for (std::uint8_t i = 0; i < 20; ++i) {
    const auto p = pattern(40 + i, i);
    ASSERT_EQ(fake.inject(kWName, p.data(), static_cast<DWORD>(p.size())), 0u);
    ASSERT_TRUE(dev->Write(pattern(60 + i, i)).has_value());
  }
  std::vector<std::uint8_t> buf(2048);
  for (std::uint8_t i = 0; i < 20; ++i) {
    auto n = dev->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text;
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + *n), pattern(40 + i, i));
    EXPECT_EQ(fake.sent(kWName), pattern(60 + i, i));
  }
  dev->Close();
  expectCleanlyClosed();
}

TEST_F(Wintun, ABlockedReadTakesAPacketThatArrivesLater) {
  auto dev = open(options());
  ASSERT_NE(dev, nullptr);
  std::optional<base::Result<std::size_t>> got;
  std::vector<std::uint8_t> buf(2048);
  std::thread reader([&] { got = dev->Read(buf); });
  for (int i = 0; i < 500 && fake.record(kWName).emptyReceives == 0; ++i) Sleep(10);
  const auto p = pattern(300, 3);
  ASSERT_EQ(fake.inject(kWName, p.data(), static_cast<DWORD>(p.size())), 0u);
  reader.join();
  ASSERT_TRUE(got.has_value() && got->has_value()) << (got && !got->has_value() ? got->error().text : "");
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + **got), p);
  dev->Close();
  expectCleanlyClosed();
}

TEST_F(Wintun, AShortBufferFailsThatPacketOnly) {
  auto dev = open(options());
  ASSERT_NE(dev, nullptr);
  const auto big = pattern(1500, 1);
  const auto small = pattern(100, 2);
  ASSERT_EQ(fake.inject(kWName, big.data(), static_cast<DWORD>(big.size())), 0u);
  ASSERT_EQ(fake.inject(kWName, small.data(), static_cast<DWORD>(small.size())), 0u);
  std::vector<std::uint8_t> buf(1000);
  auto n = dev->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text, "tun: packet of 1500 bytes is longer than the buffer of 1000");
  n = dev->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().text;
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + *n), small);
  dev->Close();
  expectCleanlyClosed();
}

TEST_F(Wintun, WritesOutsideWintunsSizesAreRefused) {
  auto dev = open(options());
  ASSERT_NE(dev, nullptr);
  const struct {
    std::size_t size;
    const char* want;
  } cases[] = {
      {0, "tun: cannot send a packet of 0 bytes (1 to 65535)"},
      {tun::kWintunMaxPacket + 1, "tun: cannot send a packet of 65536 bytes (1 to 65535)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto w = dev->Write(pattern(c.size, 9));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text, c.want);
  }
  EXPECT_TRUE(fake.sent(kWName).empty());
  dev->Close();
  expectCleanlyClosed();
}

// Nobody takes what the device sends: once the ring is full each further
// packet is dropped with its own error, everything before it arrives in
// order, and room made by the system is used again.
TEST_F(Wintun, AFullSendRingDropsThePacketAndRecovers) {
  auto o = options();
  o.ringCapacity = tun::kWintunMinRing;
  auto dev = open(o);
  ASSERT_NE(dev, nullptr);
  int accepted = 0;
  std::optional<std::string> refused;
  for (int i = 0; i < 1000 && !refused; ++i) {
    auto w = dev->Write(pattern(1500, static_cast<std::uint8_t>(i)));
    if (w) ++accepted;
    else refused = w.error().text;
  }
  ASSERT_TRUE(refused.has_value()) << "a 128 KiB ring never filled";
  EXPECT_EQ(*refused, "tun: send ring is full, packet dropped");
  EXPECT_GT(accepted, 0);
  auto again = dev->Write(pattern(1500, 0xEE));
  ASSERT_FALSE(again.has_value()) << "still full";

  EXPECT_EQ(fake.sent(kWName), pattern(1500, 0));
  auto after = dev->Write(pattern(1500, 0xEF));
  ASSERT_TRUE(after.has_value()) << after.error().text;
  for (int i = 1; i < accepted; ++i) ASSERT_EQ(fake.sent(kWName), pattern(1500, static_cast<std::uint8_t>(i))) << i;
  EXPECT_EQ(fake.sent(kWName), pattern(1500, 0xEF)) << "the dropped packets left no trace";
  EXPECT_TRUE(fake.sent(kWName).empty());
  dev->Close();
  expectCleanlyClosed();
}

// The driver ends the session (the adapter was removed underneath): the
// first Read says so, later ones wait for Close instead of spinning on
// the same error, Write fails, and Close still releases everything.
TEST_F(Wintun, ASessionEndedByTheDriverIsReportedOnce) {
  auto dev = open(options());
  ASSERT_NE(dev, nullptr);
  std::vector<std::uint8_t> buf(2048);
  ASSERT_EQ(fake.endRing(kWName), 0u);
  auto n = dev->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text, "tun: Wintun session ended");
  auto w = dev->Write(pattern(100, 1));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text, "tun: Wintun session ended");

  std::atomic<bool> returned{false};
  std::string second;
  std::thread reader([&] {
    auto r = dev->Read(buf);
    second = r ? std::string("a packet") : r.error().text;
    returned = true;
  });
  Sleep(50);
  EXPECT_FALSE(returned.load()) << "the second Read returned at once: " << second;
  dev->Close();
  reader.join();
  EXPECT_EQ(second, "tun device is closed");
  expectCleanlyClosed();
}

// ---- Close ----

TEST_F(Wintun, ConcurrentClosesReleaseOnceAndReturnAfterIt) {
  auto dev = open(options());
  ASSERT_NE(dev, nullptr);
  std::string readerSaw;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(2048);
    auto r = dev->Read(buf);
    readerSaw = r ? std::string("a packet") : r.error().text;
  });
  for (int i = 0; i < 500 && fake.record(kWName).emptyReceives == 0; ++i) Sleep(10);
  std::atomic<int> closedWhenReturned{0};
  std::vector<std::thread> closers;
  for (int i = 0; i < 3; ++i) {
    closers.emplace_back([&] {
      dev->Close();
      if (!fake.record(kWName).open) ++closedWhenReturned;
    });
  }
  for (auto& t : closers) t.join();
  reader.join();
  EXPECT_EQ(readerSaw, "tun device is closed");
  EXPECT_EQ(closedWhenReturned.load(), 3) << "a Close returned before the adapter was closed";
  dev->Close();
  auto r = fake.record(kWName);
  EXPECT_EQ(r.adaptersClosed, 1);
  EXPECT_EQ(r.sessionsEnded, 1);
  expectCleanlyClosed();
}

// Traffic both ways from several threads while Close runs: Close must
// wait for every call into the session to finish before ending it, and
// nothing may call in afterwards. The stand-in counts any such call.
TEST_F(Wintun, CloseUnderTrafficNeverRacesTheSession) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    fake.reset();
    auto o = options();
    o.ringCapacity = tun::kWintunMinRing;
    auto dev = open(o);
    ASSERT_NE(dev, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> readsDone{0}, writesDone{0};
    std::vector<std::thread> threads;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        std::vector<std::uint8_t> buf(2048);
        while (std::chrono::steady_clock::now() < deadline) {
          auto r = dev->Read(buf);
          if (!r && r.error().text == "tun device is closed") return;
          if (r) ++readsDone;
        }
      });
      threads.emplace_back([&] {
        const auto p = pattern(200, 4);
        while (std::chrono::steady_clock::now() < deadline) {
          auto w = dev->Write(p);
          if (!w && w.error().text == "tun device is closed") return;
          if (w) ++writesDone;
        }
      });
    }
    // The system's side: sends packets to the adapter and drains what it
    // sent.
    std::thread system([&] {
      const auto p = pattern(300, 5);
      while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
        fake.inject(kWName, p.data(), static_cast<DWORD>(p.size()));
        fake.sent(kWName);
      }
    });
    while ((readsDone.load() < 50 || writesDone.load() < 50) && std::chrono::steady_clock::now() < deadline) Sleep(1);
    dev->Close();
    stop = true;
    for (auto& t : threads) t.join();
    system.join();
    EXPECT_GE(readsDone.load(), 50);
    EXPECT_GE(writesDone.load(), 50);
    expectCleanlyClosed();
  }
}

}  // namespace
