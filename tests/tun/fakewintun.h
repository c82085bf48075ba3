// What the tests see of the stand-in wintun.dll: a record per adapter name
// and the hooks that play the system's side of the rings. The stand-in
// exports Wintun's documented functions plus these FakeWintun* ones.
#pragma once

#include <windows.h>

extern "C" {

struct FakeWintunRecord {
  WCHAR tunnelType[64];
  BOOL guidRequested;
  ULONG64 luid;
  LONG adaptersCreated;
  LONG adaptersClosed;
  LONG sessionsStarted;
  LONG sessionsEnded;
  DWORD ringCapacity;
  // Calls the documented contract rules out: a call on an ended session or
  // a closed adapter, a release or send of a packet that is not out,
  // ending a session while another call on it is in flight, closing an
  // adapter whose session still runs, closing twice.
  LONG misuses;
  // ReceivePacket calls that found nothing to read.
  LONG emptyReceives;
  BOOL open;
  // The GUID asked for, when guidRequested.
  GUID guid;
};

// Forgets the records of closed adapters and any planned failure.
typedef void(WINAPI* FakeWintunResetFn)(void);
// The next call of the named Wintun function fails with this error.
typedef void(WINAPI* FakeWintunFailNextFn)(const char* function, DWORD error);
// FALSE when no adapter of that name was ever created since the reset.
typedef BOOL(WINAPI* FakeWintunRecordOfFn)(const WCHAR* adapter, FakeWintunRecord* out);
// The system sends a packet to the adapter; 0, or ERROR_BUFFER_OVERFLOW
// when the receive ring is full, ERROR_NOT_FOUND without a session.
typedef DWORD(WINAPI* FakeWintunInjectFn)(const WCHAR* adapter, const BYTE* packet, DWORD size);
// The oldest packet the adapter sent to the system, freeing its ring
// space; ERROR_NO_MORE_ITEMS when there is none yet.
typedef DWORD(WINAPI* FakeWintunTakeSentFn)(const WCHAR* adapter, BYTE* buf, DWORD capacity, DWORD* size);
// The driver ends the session (the adapter went away): reads and sends
// report ERROR_HANDLE_EOF from now on.
typedef DWORD(WINAPI* FakeWintunEndRingFn)(const WCHAR* adapter);

}  // extern "C"
