// The command-line client of a running service: "status" and "mode".
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/secure.h"

namespace httpclient {
class Client;
}

namespace cmd {

// Finds the service through the runtime file, sends one request with the
// file's token, writes the answer body to out and returns 0 (status below
// 300), 1 (failure or refusal) or 2 (usage).
int client(const std::string& command, const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err, httpclient::Client& http);

// The same with the platform's HTTP client and no time-out.
int client(const std::string& command, const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err);

// The runtime file as the client reads it: members found by key in any
// letter case, other members ignored, a missing one left empty. Anything
// but an object (or null) whose "url" and "token" are texts is invalid
// (false). Open for tests and fuzzing.
struct runtimeFile {
  std::string url;
  base::SecretString token;
};
bool decodeRuntime(const std::string& data, runtimeFile& rf);

}  // namespace cmd
