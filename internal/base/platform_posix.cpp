#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/platform.h"
#include "base/strings.h"

namespace base {

std::string getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

Result<std::string> readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail("open " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool bad = std::ferror(f) != 0;
  int err = errno;
  std::fclose(f);
  if (bad) return fail("read " + path + ": " + std::strerror(err));
  return data;
}

std::optional<long long> parseDecimalPort(std::string_view s, bool& isNumber);

std::optional<long long> lookupUDPPort(std::string_view service) {
  bool isNumber = false;
  auto n = parseDecimalPort(service, isNumber);
  if (isNumber) return n;
  std::string name = toLowerASCII(service);
  if (name.find('\0') != std::string::npos) return std::nullopt;
  servent ent{};
  servent* result = nullptr;
  char buf[4096];
  if (getservbyname_r(name.c_str(), "udp", &ent, buf, sizeof buf, &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  return static_cast<long long>(ntohs(static_cast<std::uint16_t>(result->s_port)));
}

}  // namespace base
