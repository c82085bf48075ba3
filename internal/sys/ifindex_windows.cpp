// The interface table of Windows' IP helper: each row of the IPv4 address
// table names an address and the index of its interface ("MIB_IPADDRROW
// structure": dwAddr in network byte order, dwIndex), the same index that
// "route print" lists and route.exe's IF takes ("route").
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "base/netip.h"
#include "sys/ifindex.h"

namespace sys {

std::uint32_t interfaceIndexOf(std::string_view address) {
  auto want = base::IPAddr::parse(address);
  if (!want || !want->is4()) return 0;
  ULONG size = 0;
  std::vector<unsigned char> buf;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table can grow between the two calls; a few tries are enough.
  for (int tries = 0; tries < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++tries) {
    buf.resize(size > 0 ? size : sizeof(MIB_IPADDRTABLE));
    size = static_cast<ULONG>(buf.size());
    rc = GetIpAddrTable(reinterpret_cast<MIB_IPADDRTABLE*>(buf.data()), &size, FALSE);
  }
  if (rc != NO_ERROR) return 0;
  const auto* table = reinterpret_cast<const MIB_IPADDRTABLE*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const DWORD addr = table->table[i].dwAddr;
    if (std::memcmp(&addr, want->bytes().data(), 4) == 0) return table->table[i].dwIndex;
  }
  return 0;
}

}  // namespace sys
