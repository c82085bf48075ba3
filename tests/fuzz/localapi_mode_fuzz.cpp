// Feeds arbitrary bytes to the decoder of a mode request's body. What it
// accepts is the text of the last "mode" member (any letter case); it
// never accepts something that is not a JSON object or null.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzzutil.h"
#include "localapi/api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto mode = localapi::detail::decodeMode(body);
  if (!mode) {
    fuzzutil::check(!mode.error().text.empty(), "a refusal says why");
    return 0;
  }
  // Whatever decoded starts, after white space, with an object or null.
  const std::size_t at = body.find_first_not_of(" \t\r\n");
  fuzzutil::check(at != std::string_view::npos && (body[at] == '{' || body[at] == 'n'),
                  "only an object or null decodes");
  if (body[at] == 'n') fuzzutil::check(mode->empty(), "null is the empty record");
  return 0;
}
