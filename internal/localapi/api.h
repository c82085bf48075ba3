// The local control API: "/status", "/mode" and the read-only "/health"
// over HTTP on the loopback interface, for programs of the same user,
// protected by a bearer token made fresh for every run.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/controller.h"
#include "base/error.h"
#include "base/secure.h"
#include "httpserver/server.h"

namespace localapi {

class Server {
 public:
  // A server for the controller with a fresh token: 32 bytes of the
  // strong random source as 64 lowercase hexadecimal digits. The
  // cryptographic library must have been initialised by main.
  static base::Result<std::unique_ptr<Server>> New(app::Controller& controller);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Wipes the token.
  ~Server() = default;

  // The bearer token. A secret: only the runtime file may hold it.
  const std::string& Token() const { return token.str(); }

  // The request handler with the three routes. It refers to this server,
  // which must outlive the serving.
  httpserver::Router Handler() const;

  // A listener on 127.0.0.1 with a port that the system chooses, or the
  // error "control socket left loopback" when it is bound elsewhere.
  base::Result<std::unique_ptr<httpserver::Listener>> Listen() const;

  // Stopping: every mode change that has not begun yet is refused (409
  // with kStopping), those in progress are cancelled, and this returns once
  // they have ended. After it, only the caller's own final change can move
  // the machine, so that change is the last one. Status is still served.
  void StopChanges() const;
  static constexpr const char* kStopping = "the service is stopping";

  app::Controller& Controller;

 private:
  // Mode changes that went through the API and have not ended yet.
  struct Changes {
    std::mutex mu;
    std::condition_variable ended;
    bool stopping = false;
    int running = 0;
    base::Context stop;
    base::CancelFunc cancel;
  };

  Server(app::Controller& controller, base::SecretString token);

  bool allow(httpserver::ResponseWriter& w, httpserver::Request& r) const;
  void status(httpserver::ResponseWriter& w, httpserver::Request& r) const;
  void health(httpserver::ResponseWriter& w, httpserver::Request& r) const;
  void mode(httpserver::ResponseWriter& w, httpserver::Request& r) const;
  static void writeJSON(httpserver::ResponseWriter& w, const app::Status& s);
  static void writeJSON(httpserver::ResponseWriter& w, const std::string& json);

  const base::SecretString token;
  std::unique_ptr<Changes> changes_;
};

// Internal steps, open to tests.
namespace detail {

// Succeeds when addr ("host:port") has exactly the host "127.0.0.1";
// otherwise the error "control socket left loopback".
base::Result<void> requireLoopback(std::string_view addr);

// Equal length and equal bytes, in a time that depends only on the length.
bool constantTimeEqual(std::string_view a, std::string_view b);

// The "mode" member of a request body, decoded from the first JSON value
// only: member names without regard to letter case, other members ignored,
// null as absent. An error for anything that is not such an object.
base::Result<std::string> decodeMode(std::string_view body);

}  // namespace detail

}  // namespace localapi
