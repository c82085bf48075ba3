#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tunnel/selftest.h"

namespace tunnel {

base::Result<int> freeUDP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(std::string("socket: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return base::fail(std::string("listen udp 127.0.0.1:0: ") + std::strerror(errno));
  }
  sockaddr_storage got{};
  socklen_t len = sizeof got;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) != 0 || got.ss_family != AF_INET) {
    return base::fail("udp address");
  }
  return static_cast<int>(ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port));
}

}  // namespace tunnel
