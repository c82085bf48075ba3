#include "main.h"

#include <ostream>

#include "client.h"
#include "service.h"
#include "tunnel/selftest.h"
#include "httpclient/client.h"
#include "crypto/init.h"
#include "controlclient/client.h"

namespace cmd {

bool initLibraries(std::ostream& err) {
  if (!crypto::init()) {
    err << "irvo-desktop: the cryptographic library cannot be initialised\n";
    return false;
  }
  if (auto r = httpclient::globalInit(); !r) {
    err << "irvo-desktop: " << r.error().text << "\n";
    return false;
  }
  return true;
}

std::string usageText() {
  // The service's own default, whatever IRVO_CONTROL_URL says: the usage
  // text documents the program, not this shell's environment.
  const std::string url = controlclient::kBuiltinControlURL;
  std::string t;
  t += "Calvestra Corporation\xC2\xAE IRVO Desktop\n";
  t += "\n";
  t += "  irvo-desktop selftest\n";
  t += "  irvo-desktop run --control " + url + " --token-file session\n";
  t += "  irvo-desktop daemon --control " + url + " --token-file session\n";
  t += "  irvo-desktop status\n";
  t += "  irvo-desktop mode irvo|tor|off\n";
  t += "\n";
  t += "Default mode is IRVO VPN. Tor uses a local Tor client and does not call Calvestra.\n";
  t += "The browser extension remains browser-only. This process is the device-wide client.\n";
  return t;
}

int dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << usageText();
    err.flush();
    return 2;
  }
  const std::string& command = args[0];
  if (command == "-h" || command == "help" || command == "--help") {
    err << usageText();
    err.flush();
    return 0;
  }
  if (command == "status" || command == "mode") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    return client(command, rest, out, err);
  }
  if (command == "run" || command == "daemon") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    return run(command, rest);
  }
  if (command == "selftest") {
    const std::string report = tunnel::Describe(base::Context::Background());
    out << report << '\n';
    out.flush();
    return report.find("failed") != std::string::npos ? 1 : 0;
  }
  err << usageText();
  err.flush();
  return 2;
}

}  // namespace cmd
