#include "client.h"

#include <limits>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/platform.h"
#include "base/secure.h"
#include "httpclient/client.h"
#include "httpclient/url.h"
#include "service.h"

namespace cmd {

namespace {

constexpr const char kNotRunning[] = "IRVO Desktop daemon is not running";

int report(std::ostream& err, const std::string& text, int code) {
  err << text << '\n';
  err.flush();
  return code;
}

}  // namespace

bool decodeRuntime(const std::string& data, runtimeFile& rf) {
  auto doc = base::json::parseExactlyOne(data);
  if (!doc) return false;
  if (doc->is_null()) return true;
  if (!doc->is_object()) return false;
  auto url = base::json::asString(base::json::member(*doc, "url"));
  auto token = base::json::asString(base::json::member(*doc, "token"));
  if (!url || !token) return false;
  rf.url = std::move(*url);
  rf.token = base::SecretString(std::move(*token));
  return true;
}

int client(const std::string& command, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           httpclient::Client& http) {
  auto data = base::readFile(runtimePath());
  if (!data) return report(err, kNotRunning, 1);
  runtimeFile rf;
  bool decoded = decodeRuntime(*data, rf);
  base::secureZero(data->data(), data->size());
  if (!decoded) return report(err, "runtime file is invalid", 1);

  httpclient::Request req;
  if (command == "status") {
    req.method = "GET";
    req.url = rf.url + "/status";
  } else {
    if (args.size() != 1 || (args[0] != "irvo" && args[0] != "tor" && args[0] != "off")) {
      return report(err, "usage: irvo-desktop mode irvo|tor|off", 2);
    }
    req.method = "POST";
    req.url = rf.url + "/mode";
    req.body = "{\"mode\":\"" + args[0] + "\"}";
  }
  if (auto parsed = httpclient::parseURL(req.url); !parsed) return report(err, parsed.error().text, 1);
  req.setHeader("Authorization", "Bearer " + rf.token.str());

  // No time-out and a scope that never ends: a mode change may take long.
  auto resp = http.Do(base::Context::Background(), req, std::numeric_limits<std::size_t>::max());
  for (auto& h : req.headers) base::secureZero(h.value.data(), h.value.size());
  if (!resp) return report(err, kNotRunning, 1);
  out << resp->body;
  out.flush();
  return resp->status < 300 ? 0 : 1;
}

int client(const std::string& command, const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err) {
  auto http = httpclient::New(httpclient::Options{});
  return client(command, args, out, err, *http);
}

}  // namespace cmd
