// The service: "run" and "daemon". It wires the mode controller to the
// system applier, the control plane and the Tor probe, serves the local
// API on loopback, publishes the API's address and token in the runtime
// file, and on the way out returns the machine to "off".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace cmd {

// Starts the service; returns the process exit code (0 or 1).
int run(const std::string& command, const std::vector<std::string>& args);

// <per-user config dir, else the temp dir>/calvestra/irvo-desktop/local.json
std::string runtimePath();

// Writes {"token":...,"url":"http://<addr>"} to runtimePath(): folders 0700,
// file 0600, compact, no line break.
base::Result<void> writeRuntime(const std::string& addr, const std::string& token);

// Interrupt and terminate (on a Windows console: Ctrl+C and Ctrl+Break as
// interrupt; closing the console, logoff and shutdown as terminate) cancel
// the watch's context until the watch is stopped.
class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  const base::Context& context() const { return ctx_; }
  void stop();

  struct Impl;

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<Impl> impl_;
};

// The platform pieces behind the above.
namespace platform {
// The per-user configuration directory, or an error when there is none.
base::Result<std::string> userConfigDir();
std::string tempDir();
char pathSeparator();
// Creates dir and its missing parents with permission 0700.
base::Result<void> makeDirs(const std::string& dir);
// Creates or truncates path with permission 0600 and writes data.
base::Result<void> writePrivateFile(const std::string& path, const std::string& data);
void removeFile(const std::string& path);
}  // namespace platform

}  // namespace cmd
