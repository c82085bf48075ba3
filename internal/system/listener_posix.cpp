// Linux: the listening socket's inode from /proc/net/tcp or tcp6 (the
// reading process's own network namespace), the process that holds a
// descriptor for it from /proc/PID/fd, and its program from /proc/PID/exe.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/netip.h"
#include "system/listener.h"

namespace sys {

namespace {

std::string readLink(const std::string& path) {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// The kernel prints each address as the 32-bit words of its bytes in host
// order, in hexadecimal.
std::string procAddress(const base::IPAddr& a) {
  std::string out;
  const std::size_t words = a.is4() ? 1 : 4;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = v << 8 | a.bytes()[w * 4 + static_cast<std::size_t>(b)];
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", v);
    out += hex;
  }
  return out;
}

// The inode of the socket listening on ip:port, or empty.
std::string listeningInode(const base::IPAddr& ip, std::uint16_t port) {
  std::ifstream table(ip.is4() ? "/proc/net/tcp" : "/proc/net/tcp6");
  const std::string want = procAddress(ip);
  const std::string any(want.size(), '0');
  char portHex[5];
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;  // TCP_LISTEN
    auto colon = local.find(':');
    if (colon == std::string::npos || local.substr(colon + 1) != portHex) continue;
    const std::string addr = local.substr(0, colon);
    if (addr == want || addr == any) return inode;
  }
  return {};
}

}  // namespace

base::Result<std::string> programListeningOn(const std::string& ip, std::uint16_t port) {
  auto addr = base::IPAddr::parse(ip);
  if (!addr) return base::fail("not an IP address: " + ip);
  const std::string inode = listeningInode(*addr, port);
  if (inode.empty() || inode == "0") return base::fail("no program listens on " + base::joinHostPort(ip, std::to_string(port)));
  const std::string target = "socket:[" + inode + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return base::fail("cannot read /proc");
  std::string found;
  while (dirent* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;
    while (dirent* d = ::readdir(fds)) {
      if (d->d_name[0] == '.') continue;
      if (readLink(fdDir + "/" + d->d_name) == target) {
        found = readLink("/proc/" + pid + "/exe");
        break;
      }
    }
    ::closedir(fds);
    if (!found.empty()) break;
  }
  ::closedir(proc);
  if (found.empty()) return base::fail("the program listening on " + base::joinHostPort(ip, std::to_string(port)) + " cannot be found");
  return found;
}

std::string ownProgram() { return readLink("/proc/self/exe"); }

bool writableByOrdinaryUsers(const std::string& path) {
  auto open = [](const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return true;  // what cannot be read is not known to be safe
    return st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  };
  auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  return open(path) || open(folder);
}

}  // namespace sys
