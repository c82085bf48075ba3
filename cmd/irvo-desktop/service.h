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
// file 0600, compact, no line break. The file is written beside its place
// and renamed into it, never through a link; a folder on the way that
// another user owns, or that others may write, is refused with an error.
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
  // Signals no longer cancel the context.
  void stop();
  // The service has cleaned up. On Windows, a console close, logoff or
  // shutdown handler that is holding the process until then returns, and
  // the system ends the process. Also done by the destructor.
  void finish();

  struct Impl;

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<Impl> impl_;
};

// The platform pieces behind the above.
namespace platform {
// The per-user configuration directory, or an error when there is none.
base::Result<std::string> userConfigDir();
std::string tempDir();
char pathSeparator();
// Creates base with its missing parents (0700) and checks it; then opens,
// or creates (0700), each of folders below it in turn without following a
// link or junction, and refuses one that another user owns or that others
// may write (on Windows, where an access list says who may write, each
// folder is given one for the user and SYSTEM alone). Then writes data to a
// new file in the last folder, readable by the user alone (0600), and
// renames it to name, replacing whatever name was, link or file, without
// following it.
base::Result<void> writePrivateFileIn(const std::string& base, const std::vector<std::string>& folders,
                                      const std::string& name, const std::string& data);
void removeFile(const std::string& path);
#ifdef _WIN32
// Runs the console control handler for event as the system would, on the
// calling thread; returns what the handler returns. For tests.
bool consoleEvent(unsigned long event);
#endif
}  // namespace platform

}  // namespace cmd
