// Absolute http(s) URLs: parsing with the strictness the control plane
// needs, and path joining. Texts stay in their escaped form throughout.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace httpclient {

struct URL {
  std::string scheme;    // lower case; empty when the text has none
  std::string userinfo;  // without the "@"
  bool hasUserinfo = false;
  std::string host;      // as written: an IPv6 literal keeps its brackets
  std::string port;      // decimal digits, may be empty
  std::string path;      // escaped, as written; may be empty
  std::string query;     // without the "?"
  bool forceQuery = false;  // a "?" with nothing after it
  std::string fragment;

  // The host without port and without IPv6 brackets.
  std::string hostname() const;
  // host[:port]
  std::string authority() const;
  // scheme://host[:port]path[?query]: no user information, no fragment.
  std::string requestURL() const;
  // path (or "/" when empty) and query, as sent in the request line.
  std::string requestTarget() const;
};

// Parses an absolute or relative URL reference. Fails ("invalid URL ...")
// on control characters, a malformed scheme, host, port, user information
// or percent escape.
base::Result<URL> parseURL(std::string_view text);

// The escaped base path followed by the given path as further segments:
// single slashes, "." and ".." resolved (never above the root), a trailing
// slash of the last part kept, and every byte that may not stand in a path
// percent-encoded. The result always starts with "/".
std::string joinPath(std::string_view basePath, std::string_view path);

}  // namespace httpclient
