// Which program listens on a local TCP address, and whether ordinary users
// can change what that program is: lockdown lets the Tor client's program
// out, by its full path, and nothing else.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace sys {

// The full path of the program whose process listens on ip:port (TCP; a
// listener on the wildcard address counts). Errors name what is missing:
// no listener, or a process whose path cannot be read.
base::Result<std::string> programListeningOn(const std::string& ip, std::uint16_t port);

// The full path of this process's own program; empty when unknown.
std::string ownProgram();

// Whether users other than the administrators (and the system) may write
// the program's file or add files to its folder: anything put there would
// run as the program, with its way through the firewall.
bool writableByOrdinaryUsers(const std::string& path);

}  // namespace sys
