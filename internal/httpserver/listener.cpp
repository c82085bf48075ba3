// The TCP listener: opening it on an address, and closing it while a loop
// may be serving it.
#include <algorithm>
#include <string>

#include "base/netip.h"
#include "httpserver/listener_impl.h"

namespace httpserver {

using detail::error_code;
namespace asio = detail::asio;
using detail::tcp;

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
  close();
  error_code ec;
  impl_->acceptor.close(ec);
}

const std::string& Listener::addr() const { return impl_->addr; }

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address) {
  const std::string what = "listen tcp " + std::string(address);
  auto hp = base::splitHostPort(address);
  if (!hp) return base::failWrap(what, hp.error());
  auto ip = base::IPAddr::parse(hp->host);
  if (!ip) return base::failWrap(what, ip.error());
  if (!ip->zone().empty()) return base::fail(what + ": zones are not supported");
  unsigned long port = 0;
  if (!hp->port.empty()) {
    if (hp->port.size() > 5 || !std::all_of(hp->port.begin(), hp->port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return base::fail(what + ": invalid port");
    }
    port = std::stoul(hp->port);
    if (port > 65535) return base::fail(what + ": invalid port");
  }
  asio::ip::address addr;
  if (ip->is4()) {
    const auto& b = ip->bytes();
    addr = asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]});
  } else {
    asio::ip::address_v6::bytes_type b6;
    std::copy(ip->bytes().begin(), ip->bytes().end(), b6.begin());
    addr = asio::ip::address_v6(b6);
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));

  auto impl = std::make_unique<Impl>();
  error_code ec;
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return base::fail(what + ": socket: " + ec.message());
  impl->acceptor.bind(ep, ec);
  if (ec) return base::fail(what + ": bind: " + ec.message());
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(what + ": listen: " + ec.message());
  impl->acceptor.non_blocking(true, ec);
  if (ec) return base::fail(what + ": " + ec.message());
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return base::fail(what + ": " + ec.message());
  impl->addr = base::joinHostPort(local.address().to_string(), std::to_string(local.port()));
  impl->acceptorOpen = true;
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

void Listener::close() {
  auto& s = *impl_;
  std::unique_lock lk(s.mu);
  s.closed = true;
  if (!s.serving) {
    if (s.acceptorOpen) {
      error_code ec;
      s.acceptor.close(ec);
      s.acceptorOpen = false;
    }
    return;
  }
  if (s.acceptorOpen && s.stop) s.stop();
  s.cv.wait(lk, [&] { return !s.acceptorOpen; });
}

}  // namespace httpserver
