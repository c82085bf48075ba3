// A device grant that ParseGrant accepts.
#pragma once

namespace controlclient::testing {

inline constexpr const char* kGrant = R"({
  "coverage": "device",
  "deviceWide": true,
  "browserOnly": false,
  "dns": "through-tunnel",
  "killSwitch": "fail-closed",
  "expiresAt": "2099-01-31T23:59:59Z",
  "interface": {
    "privateKey": "POOKMdh/Js10G8JpELdeBaxT+qFI75Y95Isy2YAnznU=",
    "publicKey": "4TyX8k2oA165FG/KJYDbNpHsR6L9WLMOacQfetUwi+Y=",
    "address": "10.64.3.9/32",
    "dns": ["10.64.0.1"],
    "mtu": 1380
  },
  "peer": {
    "publicKey": "8CFSg7TlFkd4qdoLPG2ezwAxYpPE9SZXiLnqG0x9rt8=",
    "endpoint": "203.0.113.7:51820",
    "allowedIps": ["0.0.0.0/0", "::/0"],
    "persistentKeepalive": 25
  }
})";

}  // namespace controlclient::testing
