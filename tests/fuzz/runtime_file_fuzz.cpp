// Feeds arbitrary bytes to the client's reader of the runtime file, which
// anything running as the user could have written. It must never crash,
// and what it accepts must survive being written the way the service
// writes the file and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "client.h"
#include "fuzzutil.h"

namespace {

void writeSeeds() {
  fuzzutil::writeSeed("service", R"({"token":")" + std::string(64, 'a') + R"(","url":"http://127.0.0.1:43210"})");
  fuzzutil::writeSeed("case_and_extra", R"({"URL":"http://127.0.0.1:1","Token":"t","x":[1,{"url":2}]})");
  fuzzutil::writeSeed("duplicates", R"({"url":"a","URL":"b","token":"c","url":"d"})");
  fuzzutil::writeSeed("wrong_type", R"({"url":5,"token":"t"})");
  fuzzutil::writeSeed("escapes", R"({"token":"\u0000\ud83d\ude00","url":"\u003c\/"})");
  fuzzutil::writeSeed("null", "null");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  writeSeeds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  cmd::runtimeFile rf;
  if (!cmd::decodeRuntime(text, rf)) {
    fuzzutil::check(rf.url.empty() && rf.token.str().empty(), "a refused file leaves nothing behind");
    return 0;
  }
  std::string again = "{\"token\":";
  base::json::appendQuoted(again, rf.token.str());
  again += ",\"url\":";
  base::json::appendQuoted(again, rf.url);
  again += "}";
  cmd::runtimeFile back;
  fuzzutil::check(cmd::decodeRuntime(again, back), "what was read can be written and read again");
  // Invalid UTF-8 is replaced when written, so compare only what survives.
  std::string url2 = "{\"u\":";
  base::json::appendQuoted(url2, rf.url);
  if (url2.find("\\ufffd") == std::string::npos && rf.url.find("\xEF\xBF\xBD") == std::string::npos) {
    fuzzutil::check(back.url == rf.url, "the url reads back the same");
  }
  return 0;
}
