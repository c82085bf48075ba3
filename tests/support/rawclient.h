// A deliberately plain HTTP/1.1 client for tests: it sends exactly the
// bytes it is given over a real TCP connection and reads answers byte for
// byte, so tests see what the server really puts on the wire. Every wait
// is bounded.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testhttp {

using namespace std::chrono_literals;

struct Response {
  int status = 0;
  std::string statusLine;  // "HTTP/1.1 200 OK"
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // The first value of name (any letter case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

class Client {
 public:
  // Connects to "127.0.0.1:port"; nullptr when that fails.
  static std::unique_ptr<Client> connect(const std::string& addr);
  ~Client();

  bool send(std::string_view bytes);

  // Reads one answer. A HEAD answer has no body whatever its length says.
  // nullopt when the connection ends or the time runs out first.
  std::optional<Response> read(bool head = false, std::chrono::milliseconds timeout = 10s);

  // Whether the server closes the connection within timeout (bytes that
  // arrive meanwhile are kept for read()).
  bool closedByServer(std::chrono::milliseconds timeout = 10s);

  // Ends the sending direction only.
  void shutdownSend();
  // Closes the connection at once.
  void close();

  // The client's own port.
  unsigned short localPort() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "METHOD target HTTP/1.1" with Host, the extra header lines (each
// "Name: value") and, when a body is given, its Content-Length.
std::string request(std::string_view method, std::string_view target,
                    const std::vector<std::string>& headers = {},
                    std::optional<std::string_view> body = std::nullopt);

// One request on a fresh connection and its answer.
std::optional<Response> roundTrip(const std::string& addr, std::string_view raw, bool head = false);

}  // namespace testhttp
