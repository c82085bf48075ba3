// The service's Tor inspector: the probe bound to the configured SOCKS
// address and to the fixed addresses where the local Tor client is expected
// to offer its transparent proxy and its DNS port.
#pragma once

#include <string>

#include "app/controller.h"
#include "tor/tor.h"

namespace cmd {

class torInspector final : public app::TorInspector {
 public:
  explicit torInspector(std::string socksAddr) : socks(std::move(socksAddr)) {}

  // Inspect(ctx, socks, "127.0.0.1:9040", "127.0.0.1:5353"), passed on unchanged.
  base::Result<tor::Availability> Inspect(const base::Context& ctx) override;

  // The option "tor-socks": the local Tor client's SOCKS listener, host:port.
  std::string socks;
};

}  // namespace cmd
