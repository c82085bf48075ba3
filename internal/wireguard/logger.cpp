#include "wireguard/logger.h"

#include <cstdio>

namespace wireguard {

Logger::Logger(Level level, std::string prefix, Sink sink)
    : level_(level), prefix_(std::move(prefix)), sink_(std::move(sink)) {}

void Logger::error(std::string_view text) const {
  if (errors()) write("ERROR", text);
}

void Logger::info(std::string_view text) const {
  if (verbose()) write("DEBUG", text);
}

void Logger::write(std::string_view kind, std::string_view text) const {
  std::string line;
  line.reserve(prefix_.size() + kind.size() + text.size() + 4);
  line.append(kind).append(": ");
  if (!prefix_.empty()) line.append(prefix_).append(": ");
  line.append(text);
  if (sink_) {
    sink_(line);
  } else {
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace wireguard
