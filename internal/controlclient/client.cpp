#include "controlclient/client.h"

#include "base/platform.h"
#include "base/strings.h"

namespace controlclient {

std::string DefaultControlURL() {
  std::string env = base::getEnv("IRVO_CONTROL_URL");
  std::string_view trimmed = base::trimSpace(env);
  if (!trimmed.empty()) return std::string(trimmed);
  return kBuiltinControlURL;
}

}  // namespace controlclient
