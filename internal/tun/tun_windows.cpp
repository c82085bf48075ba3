// The Windows TUN device on a Wintun adapter. wintun.dll is loaded at run
// time from the application's folder or the system folder, and its
// documented functions are declared here; nothing of it is linked in.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>

#include "base/wintext.h"
#include "tun/tun.h"
#include "tun/wintun.h"

namespace tun {

namespace {

// Wintun's handles are opaque pointers.
struct WintunAdapterTag;
struct WintunSessionTag;
using AdapterHandle = WintunAdapterTag*;
using SessionHandle = WintunSessionTag*;

using CreateAdapterFn = AdapterHandle(WINAPI*)(const WCHAR* name, const WCHAR* tunnelType, const GUID* requestedGUID);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle adapter);
using GetAdapterLUIDFn = void(WINAPI*)(AdapterHandle adapter, NET_LUID* luid);
using StartSessionFn = SessionHandle(WINAPI*)(AdapterHandle adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(SessionHandle session);
using GetReadWaitEventFn = HANDLE(WINAPI*)(SessionHandle session);
using ReceivePacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD* packetSize);
using ReleaseReceivePacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);
using AllocateSendPacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD packetSize);
using SendPacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);

std::string sysText(DWORD code) { return base::systemErrorText(code); }

// The adapter's GUID: one of ours for each adapter name, the same at every
// connect, so that Windows keeps one network profile (and one set of its
// registry keys) for the tunnel instead of a new one each time. Wintun
// takes a requested GUID for exactly that. Two FNV-1a hashes of the name
// from constants of ours, marked as a version-8 (custom) UUID.
GUID adapterGuid(std::wstring_view name) {
  std::uint64_t a = 0x49525630'44534b31ull, b = 0x9e3779b9'7f4a7c15ull;
  for (wchar_t c : name) {
    const auto unit = static_cast<std::uint16_t>(c);
    a = (a ^ unit) * 0x00000100'000001b3ull;
    b = (b ^ unit) * 0x00000100'000001b3ull;
  }
  GUID g{};
  g.Data1 = static_cast<unsigned long>(a >> 32);
  g.Data2 = static_cast<unsigned short>(a >> 16);
  g.Data3 = static_cast<unsigned short>((a & 0x0fff) | 0x8000);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(b >> (56 - 8 * i));
  g.Data4[0] = static_cast<unsigned char>((g.Data4[0] & 0x3f) | 0x80);
  return g;
}

// wintun.dll and the functions we use from it; unloaded when dropped.
class Library {
 public:
  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() {
    if (module_) FreeLibrary(module_);
  }

  base::Result<void> load(const std::string& directory) {
    if (directory.empty()) {
      // Only the program's own folder, where the installer puts it: a
      // wintun.dll planted in the current folder, on PATH or in another
      // folder of the search order is never picked up ("LoadLibraryExW",
      // LOAD_LIBRARY_SEARCH_APPLICATION_DIR).
      module_ = LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    } else {
      std::error_code ec;
      auto path = std::filesystem::absolute(std::filesystem::path(base::widen(directory)) / L"wintun.dll", ec);
      if (ec) return base::fail("tun: cannot load wintun.dll: " + ec.message());
      // The DLL's own dependencies come from its folder or the system's.
      module_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    if (!module_) {
      DWORD err = GetLastError();
      return base::fail("tun: cannot load wintun.dll: " + sysText(err));
    }
    base::Result<void> ok;
    auto need = [&](auto& fn, const char* symbol) {
      if (!ok) return;
      FARPROC p = GetProcAddress(module_, symbol);
      if (!p) {
        DWORD err = GetLastError();
        ok = base::fail(std::string("tun: wintun.dll has no function ") + symbol + ": " + sysText(err));
        return;
      }
      // Through the generic function pointer type, which converts to any
      // other without a cast-function-type warning.
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void (*)()>(p));
    };
    need(CreateAdapter, "WintunCreateAdapter");
    need(CloseAdapter, "WintunCloseAdapter");
    need(GetAdapterLUID, "WintunGetAdapterLUID");
    need(StartSession, "WintunStartSession");
    need(EndSession, "WintunEndSession");
    need(GetReadWaitEvent, "WintunGetReadWaitEvent");
    need(ReceivePacket, "WintunReceivePacket");
    need(ReleaseReceivePacket, "WintunReleaseReceivePacket");
    need(AllocateSendPacket, "WintunAllocateSendPacket");
    need(SendPacket, "WintunSendPacket");
    return ok;
  }

  CreateAdapterFn CreateAdapter = nullptr;
  CloseAdapterFn CloseAdapter = nullptr;
  GetAdapterLUIDFn GetAdapterLUID = nullptr;
  StartSessionFn StartSession = nullptr;
  EndSessionFn EndSession = nullptr;
  GetReadWaitEventFn GetReadWaitEvent = nullptr;
  ReceivePacketFn ReceivePacket = nullptr;
  ReleaseReceivePacketFn ReleaseReceivePacket = nullptr;
  AllocateSendPacketFn AllocateSendPacket = nullptr;
  SendPacketFn SendPacket = nullptr;

 private:
  HMODULE module_ = nullptr;
};

class WintunDevice final : public Device {
 public:
  WintunDevice(std::unique_ptr<Library> lib, AdapterHandle adapter, SessionHandle session, HANDLE readEvent,
               HANDLE closeEvent, std::string name, int mtu)
      : lib_(std::move(lib)),
        adapter_(adapter),
        session_(session),
        readEvent_(readEvent),
        closeEvent_(closeEvent),
        name_(std::move(name)),
        mtu_(mtu) {}

  ~WintunDevice() override {
    Close();
    CloseHandle(closeEvent_);
  }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    Use use(*this);
    if (!use.ok) return closedError();
    for (;;) {
      if (closed_.load()) return closedError();
      if (broken_.load()) return waitForClose();
      DWORD size = 0;
      BYTE* packet = lib_->ReceivePacket(session_, &size);
      if (packet) {
        if (size > buf.size()) {
          lib_->ReleaseReceivePacket(session_, packet);
          return base::fail("tun: packet of " + std::to_string(size) + " bytes is longer than the buffer of " +
                            std::to_string(buf.size()));
        }
        std::memcpy(buf.data(), packet, size);
        lib_->ReleaseReceivePacket(session_, packet);
        return static_cast<std::size_t>(size);
      }
      DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_ITEMS) {
        HANDLE waits[2] = {readEvent_, closeEvent_};
        DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0) continue;
        if (w == WAIT_OBJECT_0 + 1) return closedError();
        DWORD waitErr = GetLastError();
        return base::fail("tun: wait for packets: " + sysText(waitErr));
      }
      // The session is over (the adapter went away) or its ring is
      // damaged: neither mends. The first reader hears why; later ones
      // wait for Close instead of spinning on the same error.
      if (broken_.exchange(true)) return waitForClose();
      if (err == ERROR_HANDLE_EOF) return base::fail("tun: Wintun session ended");
      return base::fail("tun: receive: " + sysText(err));
    }
  }

  // A full ring drops the packet, as a busy network would; the caller
  // counts it and goes on.
  base::Result<void> Write(std::span<const std::uint8_t> packet) override {
    Use use(*this);
    if (!use.ok || closed_.load()) return closedError();
    if (packet.empty() || packet.size() > kWintunMaxPacket) {
      return base::fail("tun: cannot send a packet of " + std::to_string(packet.size()) + " bytes (1 to " +
                        std::to_string(kWintunMaxPacket) + ")");
    }
    BYTE* slot = lib_->AllocateSendPacket(session_, static_cast<DWORD>(packet.size()));
    if (!slot) {
      DWORD err = GetLastError();
      if (err == ERROR_BUFFER_OVERFLOW) return base::fail("tun: send ring is full, packet dropped");
      if (err == ERROR_HANDLE_EOF) return base::fail("tun: Wintun session ended");
      return base::fail("tun: send: " + sysText(err));
    }
    std::memcpy(slot, packet.data(), packet.size());
    lib_->SendPacket(session_, slot);
    return {};
  }

  int MTU() const override { return mtu_; }
  base::Result<std::string> Name() const override { return name_; }

  // Wakes blocked readers, waits for every Read and Write to leave, then
  // ends the session and closes the adapter, which removes it from the
  // system. A second Close, even a concurrent one, returns once that is
  // done.
  void Close() override {
    std::unique_lock lk(mu_);
    if (closed_.exchange(true)) {
      idle_.wait(lk, [&] { return released_; });
      return;
    }
    SetEvent(closeEvent_);
    idle_.wait(lk, [&] { return users_ == 0; });
    lib_->EndSession(session_);
    lib_->CloseAdapter(adapter_);
    session_ = nullptr;
    adapter_ = nullptr;
    released_ = true;
    idle_.notify_all();
  }

 private:
  // Marks a Read or Write in progress, so Close never ends the session
  // under it.
  struct Use {
    explicit Use(WintunDevice& d) : dev(d) {
      std::lock_guard lk(dev.mu_);
      ok = !dev.closed_.load();
      if (ok) ++dev.users_;
    }
    ~Use() {
      if (!ok) return;
      std::lock_guard lk(dev.mu_);
      if (--dev.users_ == 0) dev.idle_.notify_all();
    }
    WintunDevice& dev;
    bool ok = false;
  };

  static std::unexpected<base::Error> closedError() { return base::fail("tun device is closed"); }

  std::unexpected<base::Error> waitForClose() {
    WaitForSingleObject(closeEvent_, INFINITE);
    return closedError();
  }

  std::unique_ptr<Library> lib_;  // first in, last out: the functions outlive every use
  AdapterHandle adapter_;
  SessionHandle session_;
  HANDLE readEvent_;   // the session's own; not ours to close
  HANDLE closeEvent_;  // manual reset: wakes every blocked reader at once
  std::string name_;
  int mtu_;

  std::mutex mu_;
  std::condition_variable idle_;
  int users_ = 0;
  bool released_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> broken_{false};
};

bool powerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

base::Result<void> SetInterfaceMTU(std::uint64_t luidValue, int mtu) {
  NET_LUID luid;
  luid.Value = luidValue;
  auto setOne = [&](ADDRESS_FAMILY family) -> DWORD {
    MIB_IPINTERFACE_ROW row;
    InitializeIpInterfaceEntry(&row);
    row.Family = family;
    row.InterfaceLuid = luid;
    if (DWORD err = GetIpInterfaceEntry(&row); err != NO_ERROR) return err;
    // Read back for IPv4 with a site prefix length the setter refuses.
    if (family == AF_INET) row.SitePrefixLength = 0;
    row.NlMtu = static_cast<ULONG>(mtu);
    return SetIpInterfaceEntry(&row);
  };
  // The IP interface follows the adapter by a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  DWORD v4 = setOne(AF_INET);
  while (v4 == ERROR_NOT_FOUND && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    v4 = setOne(AF_INET);
  }
  if (v4 != NO_ERROR) return base::fail("IPv4: " + sysText(v4));
  // No IPv6 interface means IPv6 is disabled on this system.
  if (DWORD v6 = setOne(AF_INET6); v6 != NO_ERROR && v6 != ERROR_NOT_FOUND) {
    return base::fail("IPv6: " + sysText(v6));
  }
  return {};
}

base::Result<std::unique_ptr<Device>> CreateWintun(const WintunOptions& opts) {
  const std::wstring wname = base::widen(opts.name);
  // Wintun keeps adapter names below 128 UTF-16 units.
  if (wname.empty() || wname.size() >= 128 || wname.find(L'\0') != std::wstring::npos) {
    return base::fail("tun: invalid adapter name \"" + opts.name + "\"");
  }
  if (opts.mtu < 0 || opts.mtu > static_cast<int>(kWintunMaxPacket)) {
    return base::fail("tun: invalid MTU " + std::to_string(opts.mtu));
  }
  if (!powerOfTwo(opts.ringCapacity) || opts.ringCapacity < kWintunMinRing || opts.ringCapacity > kWintunMaxRing) {
    return base::fail("tun: invalid ring capacity " + std::to_string(opts.ringCapacity) +
                      " (a power of two from 128 KiB to 64 MiB)");
  }

  auto lib = std::make_unique<Library>();
  if (auto r = lib->load(opts.dllDirectory); !r) return std::unexpected(r.error());

  const std::string quoted = "\"" + opts.name + "\"";
  const GUID guid = adapterGuid(wname);
  AdapterHandle adapter = lib->CreateAdapter(wname.c_str(), L"WireGuard", &guid);
  if (!adapter) {
    DWORD err = GetLastError();
    return base::fail("tun: cannot create Wintun adapter " + quoted + ": " + sysText(err));
  }

  if (opts.mtu > 0) {
    NET_LUID luid{};
    lib->GetAdapterLUID(adapter, &luid);
    auto set = opts.setMTU ? opts.setMTU(luid.Value, opts.mtu) : SetInterfaceMTU(luid.Value, opts.mtu);
    if (!set) {
      lib->CloseAdapter(adapter);
      return base::fail("tun: cannot set the MTU of " + quoted + " to " + std::to_string(opts.mtu) + ": " +
                        set.error().text);
    }
  }

  SessionHandle session = lib->StartSession(adapter, opts.ringCapacity);
  if (!session) {
    DWORD err = GetLastError();
    lib->CloseAdapter(adapter);
    return base::fail("tun: cannot start a Wintun session on " + quoted + ": " + sysText(err));
  }
  HANDLE readEvent = lib->GetReadWaitEvent(session);
  HANDLE closeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!readEvent || !closeEvent) {
    DWORD err = GetLastError();
    if (closeEvent) CloseHandle(closeEvent);
    lib->EndSession(session);
    lib->CloseAdapter(adapter);
    return base::fail("tun: cannot wait on Wintun session " + quoted + ": " + sysText(err));
  }
  return std::unique_ptr<Device>(
      new WintunDevice(std::move(lib), adapter, session, readEvent, closeEvent, opts.name, opts.mtu));
}

base::Result<std::unique_ptr<Device>> CreateTUN(const std::string& name, int mtu) {
  WintunOptions opts;
  opts.name = name;
  opts.mtu = mtu;
  return CreateWintun(opts);
}

}  // namespace tun
