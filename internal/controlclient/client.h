// The control plane: where device grants come from.
#pragma once

#include <string>

namespace controlclient {

// The service's own control plane, used unless IRVO_CONTROL_URL says otherwise.
inline constexpr const char* kBuiltinControlURL = "https://control.irvo.calvestra.com";

// IRVO_CONTROL_URL with white space trimmed when that is not empty, else
// the built-in URL.
std::string DefaultControlURL();

}  // namespace controlclient
