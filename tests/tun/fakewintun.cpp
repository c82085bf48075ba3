// A stand-in wintun.dll for the tests: Wintun's documented functions over
// in-memory rings, since neither the real DLL nor its driver runs here.
// Packets the device sends wait for the test to take them; packets the
// test injects wait for the device to receive them. Ring space is counted
// as the driver's rings count it: a 4-byte size before each packet, the
// whole rounded up to 4 bytes, freed when the packet is released or taken.
//
// State is process-wide, as the driver's is. Adapter and session objects
// live until the next reset, so a stale handle is noticed as misuse
// instead of crashing the test.
#include <windows.h>
#include <ifdef.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakewintun.h"

namespace {

constexpr DWORD kMinRing = 0x20000;
constexpr DWORD kMaxRing = 0x4000000;
constexpr DWORD kMaxPacket = 0xFFFF;

DWORD footprint(DWORD size) { return (4 + size + 3) & ~DWORD(3); }

struct Packet {
  std::vector<BYTE> bytes;
  bool sent = false;
};

struct Adapter;

struct Session {
  Adapter* adapter = nullptr;
  DWORD capacity = 0;
  HANDLE readEvent = nullptr;
  bool ended = false;  // by the application
  bool eof = false;    // by the driver
  int inCalls = 0;
  std::deque<std::unique_ptr<Packet>> inbound;      // injected, not yet received
  std::vector<std::unique_ptr<Packet>> receivedOut;  // received, not yet released
  std::size_t inboundUsed = 0;
  std::deque<std::unique_ptr<Packet>> outbound;  // allocated, in allocation order
  std::size_t outboundUsed = 0;
};

struct Adapter {
  std::wstring name;
  bool closed = false;
  ULONG64 luid = 0;
  Session* session = nullptr;  // the running one
};

struct State {
  SRWLOCK lock = SRWLOCK_INIT;
  std::map<std::wstring, FakeWintunRecord> records;
  std::vector<std::unique_ptr<Adapter>> adapters;
  std::vector<std::unique_ptr<Session>> sessions;
  std::map<std::string, DWORD> failNext;
  ULONG64 nextIndex = 1;
};

State& state() {
  static State s;
  return s;
}

struct Locked {
  Locked() { AcquireSRWLockExclusive(&state().lock); }
  ~Locked() { ReleaseSRWLockExclusive(&state().lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

FakeWintunRecord& recordOf(const Adapter* a) { return state().records[a->name]; }

bool planned(const char* fn, DWORD& err) {
  auto it = state().failNext.find(fn);
  if (it == state().failNext.end()) return false;
  err = it->second;
  state().failNext.erase(it);
  return true;
}

bool known(const Adapter* a) {
  for (auto& x : state().adapters)
    if (x.get() == a) return true;
  return false;
}
bool known(const Session* s) {
  for (auto& x : state().sessions)
    if (x.get() == s) return true;
  return false;
}

Session* runningSession(const WCHAR* name) {
  for (auto& a : state().adapters)
    if (!a->closed && a->name == name && a->session && !a->session->ended) return a->session;
  return nullptr;
}

// A session call: counted while in flight, so ending the session under it
// is seen. The lock is dropped once in the middle to let such a race show.
struct InCall {
  explicit InCall(Session* s) : session(s) {
    Locked l;
    if (known(s)) ++s->inCalls;
    else session = nullptr;
  }
  ~InCall() {
    if (!session) return;
    Locked l;
    --session->inCalls;
  }
  Session* session;
};

// The session is usable for a call; else the misuse is recorded, the
// error set and false returned. Called with the lock held.
bool usable(Session* s) {
  if (!known(s) || s->ended) {
    if (known(s)) ++recordOf(s->adapter).misuses;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

}  // namespace

#define FAKE_EXPORT extern "C" __declspec(dllexport)

FAKE_EXPORT void* WINAPI WintunCreateAdapter(const WCHAR* name, const WCHAR* tunnelType, const GUID* requestedGUID) {
  Locked l;
  DWORD err = 0;
  if (planned("WintunCreateAdapter", err)) {
    SetLastError(err);
    return nullptr;
  }
  if (!name || !*name || wcslen(name) >= 128 || !tunnelType) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  for (auto& a : state().adapters) {
    if (!a->closed && a->name == name) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return nullptr;
    }
  }
  auto a = std::make_unique<Adapter>();
  a->name = name;
  // An interface type of "other virtual" with a fresh index, like a real LUID.
  a->luid = (ULONG64(53) << 48) | (state().nextIndex++ << 24);
  FakeWintunRecord& r = recordOf(a.get());
  std::memset(r.tunnelType, 0, sizeof r.tunnelType);
  wcsncpy(r.tunnelType, tunnelType, 63);
  r.guidRequested = requestedGUID != nullptr;
  if (requestedGUID) r.guid = *requestedGUID;
  r.luid = a->luid;
  ++r.adaptersCreated;
  r.open = TRUE;
  state().adapters.push_back(std::move(a));
  return state().adapters.back().get();
}

FAKE_EXPORT void WINAPI WintunCloseAdapter(void* handle) {
  Locked l;
  auto* a = static_cast<Adapter*>(handle);
  if (!known(a)) return;
  FakeWintunRecord& r = recordOf(a);
  if (a->closed || (a->session && !a->session->ended)) ++r.misuses;
  if (a->closed) return;
  a->closed = true;
  ++r.adaptersClosed;
  r.open = FALSE;
}

FAKE_EXPORT void WINAPI WintunGetAdapterLUID(void* handle, NET_LUID* luid) {
  Locked l;
  auto* a = static_cast<Adapter*>(handle);
  if (!known(a) || a->closed) {
    if (known(a)) ++recordOf(a).misuses;
    luid->Value = 0;
    return;
  }
  luid->Value = a->luid;
}

FAKE_EXPORT void* WINAPI WintunStartSession(void* handle, DWORD capacity) {
  Locked l;
  auto* a = static_cast<Adapter*>(handle);
  DWORD err = 0;
  if (planned("WintunStartSession", err)) {
    SetLastError(err);
    return nullptr;
  }
  if (!known(a) || a->closed) {
    if (known(a)) ++recordOf(a).misuses;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (capacity < kMinRing || capacity > kMaxRing || (capacity & (capacity - 1)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (a->session && !a->session->ended) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  auto s = std::make_unique<Session>();
  s->adapter = a;
  s->capacity = capacity;
  s->readEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  a->session = s.get();
  FakeWintunRecord& r = recordOf(a);
  ++r.sessionsStarted;
  r.ringCapacity = capacity;
  state().sessions.push_back(std::move(s));
  return state().sessions.back().get();
}

FAKE_EXPORT void WINAPI WintunEndSession(void* handle) {
  Locked l;
  auto* s = static_cast<Session*>(handle);
  if (!known(s)) return;
  FakeWintunRecord& r = recordOf(s->adapter);
  if (s->ended || s->inCalls > 0 || !s->receivedOut.empty()) ++r.misuses;
  if (s->ended) return;
  s->ended = true;
  // The event belongs to the session and goes with it.
  CloseHandle(s->readEvent);
  s->readEvent = nullptr;
  ++r.sessionsEnded;
}

#ifndef FAKEWINTUN_LACKING_READ_EVENT
FAKE_EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void* handle) {
  Locked l;
  auto* s = static_cast<Session*>(handle);
  if (!usable(s)) return nullptr;
  return s->readEvent;
}
#endif

FAKE_EXPORT BYTE* WINAPI WintunReceivePacket(void* handle, DWORD* size) {
  auto* s = static_cast<Session*>(handle);
  InCall call(s);
  Sleep(0);
  Locked l;
  if (!usable(s)) return nullptr;
  if (s->eof) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (s->inbound.empty()) {
    ++recordOf(s->adapter).emptyReceives;
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  s->receivedOut.push_back(std::move(s->inbound.front()));
  s->inbound.pop_front();
  Packet& p = *s->receivedOut.back();
  *size = static_cast<DWORD>(p.bytes.size());
  return p.bytes.data();
}

FAKE_EXPORT void WINAPI WintunReleaseReceivePacket(void* handle, const BYTE* packet) {
  auto* s = static_cast<Session*>(handle);
  InCall call(s);
  Locked l;
  if (!usable(s)) return;
  for (auto it = s->receivedOut.begin(); it != s->receivedOut.end(); ++it) {
    if ((*it)->bytes.data() == packet) {
      s->inboundUsed -= footprint(static_cast<DWORD>((*it)->bytes.size()));
      s->receivedOut.erase(it);
      return;
    }
  }
  ++recordOf(s->adapter).misuses;
}

FAKE_EXPORT BYTE* WINAPI WintunAllocateSendPacket(void* handle, DWORD size) {
  auto* s = static_cast<Session*>(handle);
  InCall call(s);
  Sleep(0);
  Locked l;
  if (!usable(s)) return nullptr;
  if (s->eof) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (size == 0 || size > kMaxPacket) {
    ++recordOf(s->adapter).misuses;
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (s->outboundUsed + footprint(size) > s->capacity) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  auto p = std::make_unique<Packet>();
  p->bytes.assign(size, 0xCC);
  s->outboundUsed += footprint(size);
  s->outbound.push_back(std::move(p));
  return s->outbound.back()->bytes.data();
}

FAKE_EXPORT void WINAPI WintunSendPacket(void* handle, const BYTE* packet) {
  auto* s = static_cast<Session*>(handle);
  InCall call(s);
  Locked l;
  if (!usable(s)) return;
  for (auto& p : s->outbound) {
    if (p->bytes.data() == packet && !p->sent) {
      p->sent = true;
      return;
    }
  }
  ++recordOf(s->adapter).misuses;
}

// ---- the test's side ----

FAKE_EXPORT void WINAPI FakeWintunReset(void) {
  Locked l;
  State& st = state();
  st.failNext.clear();
  std::map<std::wstring, FakeWintunRecord> keep;
  for (auto& [name, rec] : st.records)
    if (rec.open) keep[name] = rec;
  st.records.swap(keep);
}

FAKE_EXPORT void WINAPI FakeWintunFailNext(const char* function, DWORD error) {
  Locked l;
  state().failNext[function] = error;
}

FAKE_EXPORT BOOL WINAPI FakeWintunRecordOf(const WCHAR* adapter, FakeWintunRecord* out) {
  Locked l;
  auto it = state().records.find(adapter);
  if (it == state().records.end()) return FALSE;
  *out = it->second;
  return TRUE;
}

FAKE_EXPORT DWORD WINAPI FakeWintunInject(const WCHAR* adapter, const BYTE* packet, DWORD size) {
  Locked l;
  Session* s = runningSession(adapter);
  if (!s) return ERROR_NOT_FOUND;
  if (size == 0 || size > kMaxPacket) return ERROR_INVALID_PARAMETER;
  if (s->inboundUsed + footprint(size) > s->capacity) return ERROR_BUFFER_OVERFLOW;
  auto p = std::make_unique<Packet>();
  p->bytes.assign(packet, packet + size);
  s->inboundUsed += footprint(size);
  s->inbound.push_back(std::move(p));
  SetEvent(s->readEvent);
  return 0;
}

FAKE_EXPORT DWORD WINAPI FakeWintunTakeSent(const WCHAR* adapter, BYTE* buf, DWORD capacity, DWORD* size) {
  Locked l;
  Session* s = runningSession(adapter);
  if (!s) return ERROR_NOT_FOUND;
  if (s->outbound.empty() || !s->outbound.front()->sent) return ERROR_NO_MORE_ITEMS;
  Packet& p = *s->outbound.front();
  if (p.bytes.size() > capacity) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(buf, p.bytes.data(), p.bytes.size());
  *size = static_cast<DWORD>(p.bytes.size());
  s->outboundUsed -= footprint(*size);
  s->outbound.pop_front();
  return 0;
}

FAKE_EXPORT DWORD WINAPI FakeWintunEndRing(const WCHAR* adapter) {
  Locked l;
  Session* s = runningSession(adapter);
  if (!s) return ERROR_NOT_FOUND;
  s->eof = true;
  SetEvent(s->readEvent);
  return 0;
}
