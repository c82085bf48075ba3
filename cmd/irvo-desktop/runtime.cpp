#include "base/json.h"
#include "base/secure.h"
#include "service.h"

namespace cmd {

namespace {
constexpr const char* kFolders[] = {"calvestra", "irvo-desktop"};
constexpr const char* kFileName = "local.json";

std::string configBase() {
  auto dir = platform::userConfigDir();
  return dir ? *dir : platform::tempDir();
}
}  // namespace

std::string runtimePath() {
  const char sep = platform::pathSeparator();
  std::string path = configBase();
  for (const char* part : {kFolders[0], kFolders[1], kFileName}) {
    if (!path.empty() && path.back() != sep && path.back() != '/') path.push_back(sep);
    path += part;
  }
  return path;
}

base::Result<void> writeRuntime(const std::string& addr, const std::string& token) {
  // Keys in sorted order, compact, no line break: {"token":"…","url":"http://…"}
  std::string doc = "{\"token\":";
  base::json::appendQuoted(doc, token);
  doc += ",\"url\":";
  base::json::appendQuoted(doc, "http://" + addr);
  doc += "}";
  auto written = platform::writePrivateFileIn(configBase(), {kFolders[0], kFolders[1]}, kFileName, doc);
  base::secureZero(doc.data(), doc.size());
  return written;
}

}  // namespace cmd
