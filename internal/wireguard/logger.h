// The device's log: a level and a prefix. At the silent level nothing is
// formatted at all, so a quiet device pays nothing for its log lines.
// Secrets are never passed to it. Lines may come from several threads at
// once: a sink must cope with that.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace wireguard {

class Logger {
 public:
  enum class Level { silent = 0, error = 1, verbose = 2 };
  using Sink = std::function<void(std::string_view line)>;

  Logger() = default;
  // Lines go to standard error unless a sink is given.
  Logger(Level level, std::string prefix, Sink sink = {});

  bool errors() const { return level_ >= Level::error; }
  bool verbose() const { return level_ >= Level::verbose; }

  void error(std::string_view text) const;
  void info(std::string_view text) const;

 private:
  void write(std::string_view kind, std::string_view text) const;
  Level level_ = Level::silent;
  std::string prefix_;
  Sink sink_;
};

}  // namespace wireguard
