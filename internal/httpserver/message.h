// The message side of HTTP/1.1 that the server writes and reads itself:
// the Date field, reason phrases, which statuses carry a body, field
// names and values fit to send, the request target's path, and the short
// answers for requests that never reach a handler. Private to the server.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace httpserver::detail {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point now);
// The status's reason phrase, or "status code N" for one without.
std::string reasonPhrase(int status);
bool bodyAllowed(int status);
// A field name must be a token; others are left out of the answer.
bool validFieldName(std::string_view name);
// A header value on one line: line breaks would let a value start a field
// or an answer of its own.
std::string oneLine(std::string_view v);
// The percent-decoded path of an origin-form ("/a?b") or absolute-form
// ("http://host/a?b") request target; empty when the target is neither or
// holds a broken escape.
std::optional<std::string> targetPath(std::string_view target);
// A short fixed answer for a request that never reaches a handler.
std::string plainAnswer(std::string_view status, std::string_view body);

}  // namespace httpserver::detail
