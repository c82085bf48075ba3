// Scripted HTTP servers on 127.0.0.1 for the exchange tests: one in this
// process (every platform, Wine included) and, on Linux, the Python server
// in testserver.py, which can also speak TLS.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace controlclient::testing {

struct Answer {
  int status = 200;
  std::string body;
  std::size_t size = 0;  // when not zero: that many "x" bytes instead of body
  int delayMs = 0;       // before the status line
};

struct Recorded {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;

  // Every value of the header, matched without regard to letter case.
  std::vector<std::string> values(const std::string& name) const;
};

class TestServer {
 public:
  virtual ~TestServer() = default;
  // "http://127.0.0.1:PORT" (or https, or another host name for the port).
  virtual std::string url(const std::string& host = "127.0.0.1") const = 0;
  virtual void answer(const Answer& a) = 0;
  virtual std::vector<Recorded> requests() const = 0;

  // Waits (bounded) until n requests have been received.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
};

std::unique_ptr<TestServer> startInProcessServer();

#ifndef _WIN32
// Also makes the test authorities and certificates when tls is set; see
// testserver.py.
class PythonServer;
std::unique_ptr<PythonServer> startPythonServer(bool tls);

class PythonServer : public TestServer {
 public:
  virtual std::string folder() const = 0;  // ca.pem, other-ca.pem, cadir/
  // The URL of the listener that serves the named certificate
  // ("good", "other-name", "expired", "unknown-authority").
  virtual std::string urlWith(const std::string& cert, const std::string& host) const = 0;
};
#endif

}  // namespace controlclient::testing
