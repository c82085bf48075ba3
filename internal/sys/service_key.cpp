#include "sys/service_key.h"

#include "base/strings.h"
#include "sys/run.h"

namespace sys {

base::Result<std::string> parseRegString(std::string_view out, std::string_view name) {
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    std::string_view line = out.substr(pos, end == std::string_view::npos ? out.size() - pos : end - pos);
    pos = end == std::string_view::npos ? out.size() : end + 1;
    // "    Name    REG_SZ    data"
    auto type = line.find("    REG_SZ    ");
    if (type == std::string_view::npos || !base::equalFoldASCII(base::trimSpace(line.substr(0, type)), name)) continue;
    return std::string(base::trimSpace(line.substr(type + 14)));
  }
  return base::fail("no text value " + std::string(name));
}

std::optional<std::string> serviceValue(const base::Context& ctx, std::string_view name) {
  auto out = runOutput(ctx, "reg", {"query", kServiceKey, "/v", std::string(name)});
  if (!out) return std::nullopt;
  auto data = parseRegString(*out, name);
  if (!data) return std::nullopt;
  return *data;
}

}  // namespace sys
