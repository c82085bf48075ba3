// Running the Windows command-line tools (netsh, route, reg) as child
// processes, and the elevation test. The program is given by its bare name
// and found on PATH only: never in the current directory, never beside our
// own executable. Arguments are passed one by one, never through a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sys {

// Runs a tool for a step that must succeed. Standard input is empty;
// standard output and standard error are collected together, in the order
// written. The child is killed when ctx ends. On failure the error text is
// the trimmed output, or, when the tool wrote nothing but white space, the
// platform's own error ("exit status 1", a program that cannot be found,
// "context canceled").
base::Result<void> run(const base::Context& ctx, const std::string& program,
                       const std::vector<std::string>& args);

// Runs a tool whose outcome does not matter: not tied to any context,
// output to the null device, exit status ignored. Waits for it to exit.
void runIgnored(const std::string& program, const std::vector<std::string>& args);

// run for a command given as the program followed by its arguments, as
// the rule sets of internal/policy build them.
base::Result<void> runCommand(const base::Context& ctx, const std::vector<std::string>& command);

// Deletes every firewall rule of each name ("netsh advfirewall firewall
// delete rule name=N"), as runIgnored: a name with no rule is no failure.
void deleteFirewallRules(const std::vector<std::string>& names);

// Runs a tool tied to ctx and returns its standard output (standard error
// goes to the null device). Fails when it cannot start, exits non-zero or
// is cancelled; the error is the platform's own.
base::Result<std::string> runOutput(const base::Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args);

// Whether this process may change routes, interfaces and firewall rules:
// on Windows an elevated token, elsewhere the effective user root.
bool isElevated();

// The platform part behind the three forms above.
enum class Capture {
  combined,    // stdout and stderr into one pipe
  stdoutOnly,  // stdout into the pipe, stderr to the null device
  none,        // both to the null device
};

struct ChildOutcome {
  std::string output;                // what was captured, bytes as written
  std::optional<base::Error> error;  // set unless the child ran and exited 0
};

// ctx may be null: the child is then tied to nothing.
ChildOutcome runChild(const base::Context* ctx, const std::string& program,
                      const std::vector<std::string>& args, Capture capture);

// The full path of a bare program name found on PATH; empty when none.
// Exposed for tests.
// On Windows, netsh, route and reg are looked for in the system folder only.
std::string lookPath(const std::string& program);

// What every child start checks first: the context has not ended, no
// argument holds a NUL byte, and the program is found on PATH. Gives the
// program's full path.
base::Result<std::string> programToStart(const base::Context* ctx, const std::string& program,
                                         const std::vector<std::string>& args);

// The Windows command line for program and args, composed so that
// CommandLineToArgvW (and the C runtime) give back exactly these texts: an
// argument that is empty or holds a blank, tab, line feed, vertical tab or
// double quote is enclosed in double quotes, quotes inside are escaped with
// a backslash, and backslashes are doubled where they precede a quote.
std::string composeCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace sys
