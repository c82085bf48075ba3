#include "netstack/netstack.h"

#include "netstack/stack.h"

namespace netstack {

namespace {

// The stack's packet side as a TUN device. Closing it shuts the stack down.
class StackDevice final : public tun::Device {
 public:
  explicit StackDevice(std::shared_ptr<Stack> s) : stack_(std::move(s)) {}
  ~StackDevice() override { Close(); }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return stack_->readPacket(buf); }
  base::Result<void> Write(std::span<const std::uint8_t> packet) override { return stack_->writePacket(packet); }
  base::Result<std::size_t> ReadBatch(std::span<const std::span<std::uint8_t>> bufs,
                                      std::span<std::size_t> sizes) override {
    return stack_->readPackets(bufs, sizes);
  }
  base::Result<void> WriteBatch(std::span<const std::span<const std::uint8_t>> packets) override {
    return stack_->writePackets(packets);
  }
  int MTU() const override { return stack_->mtu(); }
  base::Result<std::string> Name() const override { return std::string("netstack"); }
  void Close() override { stack_->shutdown(); }

 private:
  std::shared_ptr<Stack> stack_;
};

}  // namespace

Conn::Conn(std::shared_ptr<Stack> stack, std::shared_ptr<Tcb> tcb) : stack_(std::move(stack)), tcb_(std::move(tcb)) {}
Conn::~Conn() { (void)stack_->close(*tcb_); }
base::Result<std::size_t> Conn::Read(std::span<std::uint8_t> buf) { return stack_->read(*tcb_, buf); }
base::Result<std::size_t> Conn::Write(std::span<const std::uint8_t> data) { return stack_->write(*tcb_, data); }
void Conn::SetDeadline(base::Context::Clock::time_point t) { stack_->setDeadline(*tcb_, t); }
base::Result<void> Conn::CloseWrite() { return stack_->closeWrite(*tcb_); }
base::Result<void> Conn::Close() { return stack_->close(*tcb_); }
base::AddrPort Conn::LocalAddr() const { return stack_->localAddr(*tcb_); }
base::AddrPort Conn::RemoteAddr() const { return stack_->remoteAddr(*tcb_); }

Listener::Listener(std::shared_ptr<Stack> stack, std::shared_ptr<ListenerState> state)
    : stack_(std::move(stack)), state_(std::move(state)) {}
Listener::~Listener() { Close(); }

base::Result<std::shared_ptr<Conn>> Listener::Accept(const base::Context& ctx) {
  auto t = stack_->accept(*state_, ctx);
  if (!t) return std::unexpected(t.error());
  return std::make_shared<Conn>(stack_, std::move(*t));
}

base::Result<std::shared_ptr<Conn>> Listener::Accept() { return Accept(base::Context::Background()); }
void Listener::Close() { stack_->closeListener(*state_); }
base::AddrPort Listener::Addr() const { return state_->addr; }

Net::Net(std::shared_ptr<Stack> stack) : stack_(std::move(stack)) {}

base::Result<std::shared_ptr<Conn>> Net::DialTCP(const base::Context& ctx, const base::AddrPort& addr) {
  auto t = stack_->dial(ctx, addr);
  if (!t) return std::unexpected(t.error());
  return std::make_shared<Conn>(stack_, std::move(*t));
}

base::Result<std::shared_ptr<Listener>> Net::ListenTCP(const base::AddrPort& addr) {
  auto l = stack_->listen(addr);
  if (!l) return std::unexpected(l.error());
  return std::make_shared<Listener>(stack_, std::move(*l));
}

const std::vector<base::IPAddr>& Net::LocalAddrs() const { return stack_->localAddrs(); }
const std::vector<base::IPAddr>& Net::DNSServers() const { return stack_->dnsServers(); }

base::Result<Created> Create(const std::vector<base::IPAddr>& localAddrs, const std::vector<base::IPAddr>& dnsServers,
                             int mtu, const Options& options) {
  if (mtu < 576 || mtu > 65535) return base::fail("netstack: invalid MTU " + std::to_string(mtu));
  if (localAddrs.empty()) return base::fail("netstack: no local address");
  std::vector<base::IPAddr> local;
  for (const auto& a : localAddrs) {
    base::IPAddr u = a.unmap();
    if (!u.valid() || u.isUnspecified() || u.isMulticast())
      return base::fail("netstack: invalid local address " + a.toString());
    if (u.is6() && mtu < 1280) return base::fail("netstack: IPv6 needs an MTU of at least 1280");
    local.push_back(base::IPAddr(u.is4() ? base::IPAddr::v4(u.bytes()[0], u.bytes()[1], u.bytes()[2], u.bytes()[3])
                                         : base::IPAddr::v6(u.bytes())));
  }
  if (options.receiveBuffer < 4096 || options.sendBuffer < 4096 || options.receiveBuffer > (std::size_t{1} << 30) ||
      options.sendBuffer > (std::size_t{1} << 30))
    return base::fail("netstack: buffer sizes must lie between 4 KiB and 1 GiB");
  auto stack = std::make_shared<Stack>(std::move(local), dnsServers, mtu, options);
  stack->start();
  Created c;
  c.dev = std::make_unique<StackDevice>(stack);
  c.net = std::make_shared<Net>(stack);
  return c;
}

}  // namespace netstack
