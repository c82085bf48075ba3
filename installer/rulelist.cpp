// Writes the names of every firewall rule the program may add as an NSIS
// include, so that the uninstaller deletes exactly those rules. Built and
// run on the build machine from the same policy code the program uses.
//   rulelist OUTPUT.nsh
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "policy/blocks.h"
#include "policy/policy.h"
#if __has_include("policy/lockdown.h")
#include "policy/lockdown.h"
#define IRVO_HAS_LOCKDOWN 1
#endif

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: rulelist OUTPUT.nsh\n", stderr);
    return 2;
  }
  std::vector<std::string> names = policy::dnsBlockRuleNames();
  for (auto& name : policy::vpnBlockRuleNames()) names.push_back(std::move(name));
#ifdef IRVO_HAS_LOCKDOWN
  for (auto& name : policy::lockdownRuleNames()) names.push_back(std::move(name));
#endif
  std::string text = "; Generated at build time from internal/policy: the firewall rules of ours.\n";
  text += "!macro IRVO_FOR_EACH_FIREWALL_RULE MACRO\n";
  for (const auto& name : names) {
    // A name goes into a quoted NSIS string and a netsh argument: refuse
    // anything that would need escaping there rather than mangle it.
    if (name.empty() || name.find_first_of("\"$`\r\n") != std::string::npos) {
      std::fprintf(stderr, "rulelist: rule name cannot be quoted: %s\n", name.c_str());
      return 1;
    }
    text += "  !insertmacro ${MACRO} \"" + name + "\"\n";
  }
  text += "!macroend\n";
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "rulelist: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
