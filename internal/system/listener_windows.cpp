// Windows: the listening socket's owner from the IP helper's TCP table
// ("GetExtendedTcpTable function", TCP_TABLE_OWNER_PID_LISTENER; rows
// "MIB_TCPROW_OWNER_PID" and "MIB_TCP6ROW_OWNER_PID", ports in network byte
// order), its program from "QueryFullProcessImageNameW function" (an
// elevated caller may open any process for PROCESS_QUERY_LIMITED_INFORMATION
// but protected ones), and who may write it from the file's and the
// folder's access lists ("GetNamedSecurityInfoW function", "ACCESS_ALLOWED_ACE
// structure").
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <cstring>
#include <vector>

#include "base/netip.h"
#include "base/wintext.h"
#include "system/listener.h"

namespace sys {

namespace {

// The process that owns the listener, or 0.
DWORD listenerOwner(const base::IPAddr& ip, std::uint16_t port) {
  const ULONG family = ip.is4() ? AF_INET : AF_INET6;
  std::vector<unsigned char> buf;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table can grow between the calls; a few tries are enough.
  for (int tries = 0; tries < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++tries) {
    buf.resize(size > 0 ? size : 4096);
    size = static_cast<DWORD>(buf.size());
    rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (rc != NO_ERROR) return 0;
  const std::uint16_t netPort = htons(port);
  if (ip.is4()) {
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& r = t->table[i];
      if (static_cast<std::uint16_t>(r.dwLocalPort) != netPort) continue;
      if (r.dwLocalAddr == 0 || std::memcmp(&r.dwLocalAddr, ip.bytes().data(), 4) == 0) return r.dwOwningPid;
    }
    return 0;
  }
  const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
  static const unsigned char kAny[16] = {};
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const auto& r = t->table[i];
    if (static_cast<std::uint16_t>(r.dwLocalPort) != netPort) continue;
    if (std::memcmp(r.ucLocalAddr, kAny, 16) == 0 || std::memcmp(r.ucLocalAddr, ip.bytes().data(), 16) == 0) {
      return r.dwOwningPid;
    }
  }
  return 0;
}

// Whether an access list lets one of the groups that ordinary users belong
// to write data, add files, or change the list or the owner.
bool aclOpenToUsers(const ACL* acl) {
  if (acl == nullptr) return true;  // a null access list grants everyone everything
  const WELL_KNOWN_SID_TYPE groups[] = {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid, WinInteractiveSid};
  const DWORD writing = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(acl), i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & writing) == 0) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    for (auto g : groups) {
      if (IsWellKnownSid(sid, g)) return true;
    }
  }
  return false;
}

bool pathOpenToUsers(const std::wstring& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS) {
    return true;  // what cannot be read is not known to be safe
  }
  const bool open = aclOpenToUsers(dacl);
  LocalFree(sd);
  return open;
}

}  // namespace

base::Result<std::string> programListeningOn(const std::string& ip, std::uint16_t port) {
  auto addr = base::IPAddr::parse(ip);
  if (!addr) return base::fail("not an IP address: " + ip);
  const std::string where = base::joinHostPort(ip, std::to_string(port));
  const DWORD pid = listenerOwner(*addr, port);
  if (pid == 0) return base::fail("no program listens on " + where);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    return base::fail("the program listening on " + where + " cannot be read: " + base::systemErrorText(GetLastError()));
  }
  std::wstring path(32768, L'\0');
  DWORD len = static_cast<DWORD>(path.size());
  const BOOL ok = QueryFullProcessImageNameW(process, 0, path.data(), &len);
  const DWORD err = GetLastError();
  CloseHandle(process);
  if (!ok) return base::fail("the program listening on " + where + " cannot be read: " + base::systemErrorText(err));
  path.resize(len);
  return base::narrow(path);
}

std::string ownProgram() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return {};
  path.resize(n);
  return base::narrow(path);
}

bool writableByOrdinaryUsers(const std::string& path) {
  const std::wstring file = base::widen(path);
  auto slash = file.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? L"." : file.substr(0, slash);
  return pathOpenToUsers(file) || pathOpenToUsers(folder);
}

}  // namespace sys
