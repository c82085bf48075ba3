// Where the program runs against stand-ins of the Windows tools (the leak
// lab), the interface indexes are the kernel's own, which the stand-in of
// route.exe takes for IF.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/netip.h"
#include "sys/ifindex.h"

namespace sys {

std::uint32_t interfaceIndexOf(std::string_view address) {
  auto want = base::IPAddr::parse(address);
  if (!want || !want->is4()) return 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  std::uint32_t index = 0;
  for (ifaddrs* i = list; i != nullptr && index == 0; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (std::memcmp(&in->sin_addr, want->bytes().data(), 4) == 0) index = if_nametoindex(i->ifa_name);
  }
  freeifaddrs(list);
  return index;
}

}  // namespace sys
