#include "controlclient/client.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/platform.h"
#include "base/strings.h"
#include "httpclient/url.h"

namespace controlclient {

std::string DefaultControlURL() {
  std::string env = base::getEnv("IRVO_CONTROL_URL");
  std::string_view trimmed = base::trimSpace(env);
  if (!trimmed.empty()) return std::string(trimmed);
  return kBuiltinControlURL;
}

namespace {

const char kTokenMissing[] = "Moravel ID session token is missing";
const char kURLInvalid[] = "IRVO control URL is invalid";
const char kURLInsecure[] = "IRVO control URL must be https, or http on localhost";

// Lower-case letters of text as Unicode case mapping gives them, for the
// letters that matter here: ASCII, and the dotted capital I whose lower
// case is a plain "i".
std::string foldForSearch(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 1 < text.size() && static_cast<unsigned char>(text[i]) == 0xC4 &&
        static_cast<unsigned char>(text[i + 1]) == 0xB0) {
      out.push_back('i');
      ++i;
      continue;
    }
    char c = text[i];
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace

std::string connectBody(std::string_view serverID) {
  std::string body = "{\"serverId\":";
  base::json::appendQuoted(body, serverID);
  body.push_back('}');
  return body;
}

std::string publicError(std::string_view body, int status) {
  auto v = base::json::parseExactlyOne(body);
  if (v && v->is_object()) {
    auto text = base::json::asString(base::json::member(*v, "error"));
    if (text && !text->empty() && foldForSearch(*text).find("private") == std::string::npos) {
      return *text;
    }
  }
  return "control plane status " + std::to_string(status);
}

base::Result<httpclient::Request> Client::request(std::string_view method, std::string_view path,
                                                  std::string body) const {
  std::string_view base = BaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  auto u = httpclient::parseURL(base);
  if (!u || u->scheme.empty() || u->hostname().empty()) return base::fail(kURLInvalid);
  const std::string host = u->hostname();
  if (u->scheme != "https" && !(u->scheme == "http" && (host == "127.0.0.1" || host == "localhost"))) {
    return base::fail(kURLInsecure);
  }
  u->path = httpclient::joinPath(u->path, path);

  httpclient::Request req;
  req.method = std::string(method);
  req.url = u->requestURL();
  req.body = std::move(body);
  req.setHeader("X-Irvo", "1");
  req.setHeader("Authorization", "Bearer " + Token);
  return req;
}

std::shared_ptr<httpclient::Client> Client::client() const {
  if (HTTP) return HTTP;
  return httpclient::New(httpclient::Options{kRequestTimeout});
}

base::Result<httpclient::Response> Client::exchange(const base::Context& ctx, std::string_view method,
                                                    std::string_view path, std::string body) const {
  auto req = request(method, path, std::move(body));
  if (!req) return std::unexpected(req.error());
  req->setHeader("Content-Type", "application/json");
  if (ConnectTo) req->connectTo = ConnectTo(ctx);
  // The answer is read through the cap and closed inside Do.
  return client()->Do(ctx, *req, kMaxAnswerBody);
}

base::Result<wgconfig::Config> Client::Connect(const base::Context& ctx, const std::string& serverID) {
  if (base::trimSpace(Token).empty()) return base::fail(kTokenMissing);
  auto resp = exchange(ctx, "POST", kConnectPath, connectBody(serverID));
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return base::fail(publicError(resp->body, resp->status));
  return wgconfig::ParseGrant(resp->body);
}

base::Result<void> Client::Disconnect(const base::Context& ctx) {
  return doRequest(ctx, "POST", kDisconnectPath, "{}");
}

base::Result<void> Client::doRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                                     std::string body) const {
  auto resp = exchange(ctx, method, path, std::move(body));
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return base::fail(publicError(resp->body, resp->status));
  return {};
}

}  // namespace controlclient
