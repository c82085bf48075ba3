/*
 * Starts command-line tools, turns their outcome into results, and composes the command line that
 * Windows takes. run, runIgnored and runOutput all go through runChild and differ in what they
 * capture and whether a context can end the child. runCommand and deleteFirewallRules are built on
 * run and runIgnored. composeCommandLine starts nothing itself; it only turns a program and its
 * arguments into text.
 */
#include "sys/run.h"

#include "base/strings.h"

namespace sys {

base::Result<std::string> programToStart(const base::Context* ctx, const std::string& program,
                                         const std::vector<std::string>& args) {
  if (ctx) {
    if (auto e = ctx->err()) return std::unexpected(*e);
  }
  // Arguments reach the child as NUL-terminated text, so one with a NUL inside would arrive cut
  // short.
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) {
      return base::fail("exec: \"" + program + "\": argument contains a NUL byte");
    }
  }
  std::string path = lookPath(program);
#ifdef _WIN32
  if (path.empty()) return base::fail("exec: \"" + program + "\": executable file not found in %PATH%");
#else
  if (path.empty()) return base::fail("exec: \"" + program + "\": executable file not found in $PATH");
#endif
  return path;
}

base::Result<void> run(const base::Context& ctx, const std::string& program,
                       const std::vector<std::string>& args) {
  ChildOutcome r = runChild(&ctx, program, args, Capture::combined);
  if (!r.error) return {};
  std::string_view text = base::trimSpace(r.output);
  if (!text.empty()) return base::fail(std::string(text));
  return std::unexpected(*r.error);
}

void runIgnored(const std::string& program, const std::vector<std::string>& args) {
  (void)runChild(nullptr, program, args, Capture::none);
}

base::Result<void> runCommand(const base::Context& ctx, const std::vector<std::string>& command) {
  // front() and begin() + 1 below need at least one element.
  if (command.empty()) return base::fail("empty command");
  return run(ctx, command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
}

void deleteFirewallRules(const std::vector<std::string>& names) {
  for (const auto& name : names) runIgnored("netsh", {"advfirewall", "firewall", "delete", "rule", "name=" + name});
}

base::Result<std::string> runOutput(const base::Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args) {
  ChildOutcome r = runChild(&ctx, program, args, Capture::stdoutOnly);
  if (r.error) return std::unexpected(*r.error);
  // The move is spelled out because returning a member of a local would otherwise copy it.
  return std::move(r.output);
}

}  // namespace sys

namespace sys {

namespace {

void appendArgument(std::string& cmd, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    cmd.append(arg);
    return;
  }
  cmd.push_back('"');
  // Backslashes are counted, not written, until the next character shows whether they need
  // doubling. In C:\a b the one backslash stays single; directly before a double quote it becomes
  // three, two for itself and one for the quote.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash before a quote is doubled, and one more escapes the quote.
      cmd.append(backslashes * 2 + 1, '\\');
    } else {
      cmd.append(backslashes, '\\');
    }
    cmd.push_back(c);
    backslashes = 0;
  }
  // Trailing backslashes precede the closing quote: double them.
  cmd.append(backslashes * 2, '\\');
  cmd.push_back('"');
}

}  // namespace

std::string composeCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string cmd;
  // The program name is read by other rules (no escapes, up to the next
  // blank or quote): quote it plainly when it holds a blank.
  if (program.find_first_of(" \t") != std::string::npos) {
    cmd.append("\"").append(program).append("\"");
  } else {
    cmd.append(program);
  }
  for (const auto& a : args) {
    cmd.push_back(' ');
    appendArgument(cmd, a);
  }
  return cmd;
}

}  // namespace sys
