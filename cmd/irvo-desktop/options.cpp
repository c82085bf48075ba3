#include "options.h"

#include <array>
#include <string_view>

#include "base/platform.h"
#include "base/secure.h"
#include "base/strings.h"
#include "controlclient/client.h"

namespace cmd {

namespace {

struct flagDef {
  std::string_view name;
  std::string options::*field;
};

constexpr std::array<flagDef, 6> kFlags = {{
    {"control", &options::control},
    {"token", &options::token},
    {"token-file", &options::tokenFile},
    {"server", &options::server},
    {"tor-socks", &options::socks},
    {"lockdown", &options::lockdown},
}};

// Sets the options from args in order. Returns at the first non-option,
// after "--", or at the first error; values set before an error stay.
void parseFlags(const std::vector<std::string>& args, options& o) {
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') return;  // not an option: stop
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) return;  // "--" ends the options
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return;  // bad syntax
    ++i;
    bool hasValue = false;
    std::string_view value;
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const flagDef* def = nullptr;
    for (const auto& f : kFlags) {
      if (f.name == name) def = &f;
    }
    if (!def) return;  // undefined option, or a request for help
    if (!hasValue) {
      if (i >= args.size()) {
        // A lockdown asked for without a value must not pass as no lockdown.
        if (def->field == &options::lockdown) o.lockdown.clear();
        return;  // missing value
      }
      value = args[i++];
    }
    o.*(def->field) = std::string(value);
  }
}

}  // namespace

options parseOptions(const std::vector<std::string>& args) {
  options o;
  o.control = controlclient::DefaultControlURL();
  o.tokenFile = base::getEnv("IRVO_MID_TOKEN_FILE");
  o.server = "iad-1";
  o.socks = "127.0.0.1:9050";
  o.lockdown = "off";
  parseFlags(args, o);

  if (o.token.empty()) o.token = base::getEnv("IRVO_MID_TOKEN");
  if (o.token.empty() && !o.tokenFile.empty()) {
    if (auto data = base::readFile(o.tokenFile)) {
      o.token = std::string(base::trimSpace(*data));
      base::secureZero(data->data(), data->size());
    }
  }
  return o;
}

std::string optionsError(const options& o) {
  if (o.lockdown == "on" || o.lockdown == "off") return {};
  return "irvo-desktop: -lockdown takes on or off, not \"" + o.lockdown + "\"";
}

}  // namespace cmd
