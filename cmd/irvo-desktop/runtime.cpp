#include "base/json.h"
#include "base/secure.h"
#include "service.h"

namespace cmd {

std::string runtimePath() {
  auto dir = platform::userConfigDir();
  std::string base = dir ? *dir : platform::tempDir();
  const char sep = platform::pathSeparator();
  std::string path = base;
  for (const char* part : {"calvestra", "irvo-desktop", "local.json"}) {
    if (!path.empty() && path.back() != sep && path.back() != '/') path.push_back(sep);
    path += part;
  }
  return path;
}

base::Result<void> writeRuntime(const std::string& addr, const std::string& token) {
  const std::string path = runtimePath();
  const char sep = platform::pathSeparator();
  auto cut = path.find_last_of(sep == '/' ? "/" : "\\/");
  if (cut != std::string::npos) {
    if (auto r = platform::makeDirs(path.substr(0, cut)); !r) return r;
  }
  // Keys in sorted order, compact, no line break: {"token":"…","url":"http://…"}
  std::string doc = "{\"token\":";
  base::json::appendQuoted(doc, token);
  doc += ",\"url\":";
  base::json::appendQuoted(doc, "http://" + addr);
  doc += "}";
  auto written = platform::writePrivateFile(path, doc);
  base::secureZero(doc.data(), doc.size());
  return written;
}

}  // namespace cmd
