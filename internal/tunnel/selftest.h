// The tunnel self-test: two user-space engines joined over loopback UDP
// prove that a payload crosses the tunnel, that nothing crosses once one
// side is down, and that a peer with a wrong key gets nowhere.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tunnel {

// The one-line report; it holds "failed" exactly when a check failed.
std::string Describe(const base::Context& ctx);

// The payload check and the check after taking one side down.
base::Result<void> SelfTest(const base::Context& ctx);

// A peer configured with a wrong public key gets no connection from a live
// peer that would accept the right one.
base::Result<void> WrongKeyFails(const base::Context& ctx);

// WrongKeyFails with the configured key wrong (keyWrong) or, so that a test
// can show the check is able to fail, right.
base::Result<void> wrongKeyCheck(const base::Context& ctx, bool keyWrong);

// A UDP port on 127.0.0.1 that was free a moment ago.
base::Result<int> freeUDP();

// Names our user-space WireGuard in the success report.
inline constexpr const char* kImplementationLabel = "irvo-wireguard";

}  // namespace tunnel
