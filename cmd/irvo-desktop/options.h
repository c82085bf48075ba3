// The service commands' options.
#pragma once

#include <string>
#include <vector>

namespace cmd {

struct options {
  std::string control;    // base URL of the control plane
  std::string token;      // session token sent to the control plane
  std::string tokenFile;  // file that holds the session token
  std::string server;     // exit server identifier
  std::string socks;      // local Tor SOCKS address
  std::string lockdown;   // "on" or "off" (the default); anything else is a usage error
};

// The text of the usage error for an option value that cannot be used, or
// empty when every value can.
std::string optionsError(const options& o);

// Parses the arguments after the command with one- or two-dash options
// ("-server iad-1", "--server=iad-1"). Parsing stops at the first argument
// that is not an option or after "--"; a parse error is silent and keeps
// the values read before it. Then the token falls back to IRVO_MID_TOKEN
// (untrimmed) and, when still empty, to the token file's trimmed contents.
options parseOptions(const std::vector<std::string>& args);

}  // namespace cmd
