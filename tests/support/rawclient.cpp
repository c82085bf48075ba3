#include <utility>  // before Boost

#include "support/rawclient.h"

#include <algorithm>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace testhttp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t Response::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); }));
}

struct Client::Impl {
  asio::io_context io;
  tcp::socket sock{io};
  std::string in;  // received, not yet consumed
  bool eof = false;

  // Reads what is there, waiting up to until for at least one byte or the
  // end of the stream. False on time-out.
  bool fill(std::chrono::steady_clock::time_point until) {
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      error_code ec;
      std::size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      if (ec) {
        eof = true;
        return true;
      }
      in.append(buf, n);
      return true;
    }
    return false;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() { close(); }

std::unique_ptr<Client> Client::connect(const std::string& addr) {
  auto colon = addr.rfind(':');
  auto impl = std::make_unique<Impl>();
  error_code ec;
  auto ip = asio::ip::make_address(addr.substr(0, colon), ec);
  if (ec) return nullptr;
  tcp::endpoint ep(ip, static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
  impl->sock.connect(ep, ec);
  if (ec) return nullptr;
  impl->sock.set_option(tcp::no_delay(true), ec);
  impl->sock.non_blocking(true, ec);
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

bool Client::send(std::string_view bytes) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!bytes.empty() && std::chrono::steady_clock::now() < deadline) {
    error_code ec;
    std::size_t n = impl_->sock.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    if (ec) return false;
    bytes.remove_prefix(n);
  }
  return bytes.empty();
}

std::optional<Response> Client::read(bool head, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  auto& in = impl_->in;
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (impl_->eof || !impl_->fill(until)) return std::nullopt;
  }
  Response r;
  std::string_view head_text(in.data(), end);
  auto lineEnd = head_text.find("\r\n");
  r.statusLine = std::string(head_text.substr(0, lineEnd));
  if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
  std::size_t pos = lineEnd == std::string_view::npos ? head_text.size() : lineEnd + 2;
  while (pos < head_text.size()) {
    auto next = head_text.find("\r\n", pos);
    if (next == std::string_view::npos) next = head_text.size();
    auto line = head_text.substr(pos, next - pos);
    auto colon = line.find(':');
    std::string value(colon == std::string_view::npos ? "" : line.substr(colon + 1));
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace_back(std::string(line.substr(0, colon)), value);
    pos = next + 2;
  }
  in.erase(0, end + 4);
  if (head || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
  if (auto cl = r.header("Content-Length")) {
    std::size_t want = std::stoul(*cl);
    while (in.size() < want) {
      if (impl_->eof || !impl_->fill(until)) return std::nullopt;
    }
    r.body = in.substr(0, want);
    in.erase(0, want);
    return r;
  }
  // No length: the body runs to the end of the connection.
  while (!impl_->eof) {
    if (!impl_->fill(until)) return std::nullopt;
  }
  r.body = std::move(in);
  in.clear();
  return r;
}

bool Client::closedByServer(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!impl_->eof) {
    if (!impl_->fill(until)) return false;
  }
  return true;
}

void Client::shutdownSend() {
  error_code ec;
  impl_->sock.shutdown(tcp::socket::shutdown_send, ec);
}

void Client::close() {
  error_code ec;
  impl_->sock.close(ec);
}

unsigned short Client::localPort() const {
  error_code ec;
  return impl_->sock.local_endpoint(ec).port();
}

std::string request(std::string_view method, std::string_view target, const std::vector<std::string>& headers,
                    std::optional<std::string_view> body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& h : headers) out.append(h).append("\r\n");
  if (body) out.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  out.append("\r\n");
  if (body) out.append(*body);
  return out;
}

std::optional<Response> roundTrip(const std::string& addr, std::string_view raw, bool head) {
  auto c = Client::connect(addr);
  if (!c || !c->send(raw)) return std::nullopt;
  return c->read(head);
}

}  // namespace testhttp
