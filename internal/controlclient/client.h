// The control plane: where device grants come from.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/controller.h"
#include "base/context.h"
#include "base/error.h"
#include "httpclient/client.h"
#include "wgconfig/config.h"

namespace controlclient {

// The service's own control plane, used unless IRVO_CONTROL_URL says otherwise.
inline constexpr const char* kBuiltinControlURL = "https://control.irvo.calvestra.com";

// IRVO_CONTROL_URL with white space trimmed when that is not empty, else
// the built-in URL.
std::string DefaultControlURL();

// Each exchange, from connecting to the last byte of the answer.
inline constexpr std::chrono::milliseconds kRequestTimeout{15000};
// Answer bodies are never read beyond this.
inline constexpr std::size_t kMaxAnswerBody = 1 << 20;

inline constexpr const char* kConnectPath = "/api/irvo/device/connect";
inline constexpr const char* kDisconnectPath = "/api/irvo/device/disconnect";

// The program's conversation with the control plane. A plain value: every
// call works on the fields as they are and keeps nothing, so a Client may
// be copied freely and used from any thread.
struct Client : app::ControlClient {
  std::string BaseURL;
  std::string Token;
  // The client to send with; when absent, each request gets a fresh one
  // with the 15-second time-out.
  std::shared_ptr<httpclient::Client> HTTP;
  // Where the control plane's name is reached instead of a lookup, asked
  // before each request (none: the system resolver, as usual). Lockdown
  // blocks name lookups, so it hands over the addresses it opened.
  std::function<std::vector<std::string>(const base::Context&)> ConnectTo;

  Client() = default;
  Client(std::string baseURL, std::string token, std::shared_ptr<httpclient::Client> http = nullptr)
      : BaseURL(std::move(baseURL)), Token(std::move(token)), HTTP(std::move(http)) {}

  // A device grant for the exit server, validated.
  base::Result<wgconfig::Config> Connect(const base::Context& ctx, const std::string& serverID) override;
  // Tells the control plane that this device leaves the VPN.
  base::Result<void> Disconnect(const base::Context& ctx) override;

  // The steps below are the contract's own; tests drive them directly.

  // The request for path under BaseURL with the common headers; the
  // caller's Context goes with the send.
  base::Result<httpclient::Request> request(std::string_view method, std::string_view path,
                                            std::string body) const;
  // HTTP, or a fresh client with the 15-second time-out.
  std::shared_ptr<httpclient::Client> client() const;
  // Sends a JSON body and checks for status 200.
  base::Result<void> doRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                               std::string body) const;

 private:
  // Builds, sends and reads the answer (at most kMaxAnswerBody bytes).
  base::Result<httpclient::Response> exchange(const base::Context& ctx, std::string_view method,
                                              std::string_view path, std::string body) const;
};

// {"serverId":"..."}
std::string connectBody(std::string_view serverID);

// The text to report for an answer other than 200: the body's "error"
// member when it is a non-empty string that does not mention "private" in
// any letter case, else "control plane status N".
std::string publicError(std::string_view body, int status);

}  // namespace controlclient
