// A small HTTP/1.1 server on a thread of the test itself, so exchanges can
// be checked where no Python runs (under Wine).
#include <utility>  // before Boost

#include <boost/asio.hpp>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "server.h"

namespace controlclient::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

std::vector<std::string> Recorded::values(const std::string& name) const {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  };
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (lower(n) == lower(name)) out.push_back(v);
  }
  return out;
}

bool TestServer::waitForRequests(std::size_t n, std::chrono::milliseconds bound) const {
  auto until = std::chrono::steady_clock::now() + bound;
  while (requests().size() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

namespace {

class InProcessServer final : public TestServer {
 public:
  InProcessServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { acceptLoop(); });
  }

  ~InProcessServer() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // Wakes the blocked accept with a connection of our own.
    try {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    } catch (...) {
    }
    thread_.join();
    for (auto& w : workers_) w.join();
  }

  std::string url(const std::string& host) const override {
    return "http://" + host + ":" + std::to_string(port_);
  }
  void answer(const Answer& a) override {
    std::lock_guard lk(mu_);
    answer_ = a;
  }
  std::vector<Recorded> requests() const override {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  bool stopped() {
    std::lock_guard lk(mu_);
    return stop_;
  }

  void acceptLoop() {
    for (int i = 0; i < 10000; ++i) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (stopped()) return;
      if (ec) continue;
      workers_.emplace_back([this, sock = std::move(s)]() mutable { serve(std::move(sock)); });
    }
  }

  void serve(tcp::socket s) {
    boost::system::error_code ec;
    asio::streambuf buf;
    std::size_t headEnd = asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string data(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    std::string head = data.substr(0, headEnd);
    std::string rest = data.substr(headEnd);

    Recorded r;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream requestLine(line);
    requestLine >> r.method >> r.path;
    std::size_t length = 0;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) break;
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(name, value);
    }
    for (const auto& v : r.values("Content-Length")) length = std::stoul(v);
    while (rest.size() < length) {
      char chunk[4096];
      std::size_t got = s.read_some(asio::buffer(chunk, std::min(sizeof chunk, length - rest.size())), ec);
      if (ec) return;
      rest.append(chunk, got);
    }
    r.body = rest.substr(0, length);

    Answer a;
    {
      std::unique_lock lk(mu_);
      requests_.push_back(r);
      a = answer_;
      cv_.wait_for(lk, std::chrono::milliseconds(a.delayMs), [this] { return stop_; });
      if (stop_) return;
    }
    std::string payload = a.size ? std::string(a.size, 'x') : a.body;
    std::string headers = "HTTP/1.1 " + std::to_string(a.status) + " Answer\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(headers), ec);
    for (std::size_t off = 0; !ec && off < payload.size(); off += 65536) {
      asio::write(s, asio::buffer(payload.data() + off, std::min<std::size_t>(65536, payload.size() - off)), ec);
    }
    s.shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  Answer answer_;
  std::vector<Recorded> requests_;
};

}  // namespace

std::unique_ptr<TestServer> startInProcessServer() { return std::make_unique<InProcessServer>(); }

}  // namespace controlclient::testing
