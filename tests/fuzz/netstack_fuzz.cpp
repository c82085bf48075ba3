// Feeds packets to a fresh user-space stack as if they came from the TUN
// side, with listeners open, connections accepted and read from, written
// to and closed, and optionally one connection the stack dials out. The
// script plays the remote end: it reads what the stack sends, so the
// acknowledgements and sequence numbers it writes can be right, a little
// wrong, or anything, and the TCP options and payloads come from the
// input. Raw packets (checksums mended or not) reach the IP parser.
//
// Every packet the stack sends must parse, with valid checksums, and fit
// the MTU.
//
// Determinism: the stack handles a packet on the writer's thread and
// queues its answers there. After each step the script sends an ICMP echo
// request and reads the stack's output up to the echo reply, so it sees
// exactly the answers to that step. The stack's timers run on a clock
// that stands still, so no timer ever fires.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "fuzzutil.h"
#include "netstack/netstack.h"
#include "netstack/wire.h"

namespace {

using fuzzutil::check;
using Bytes = std::vector<std::uint8_t>;
namespace wire = netstack::wire;
using namespace std::chrono_literals;

constexpr std::size_t kMaxOps = 64;
constexpr std::size_t kMaxConns = 4;
const std::array<std::uint8_t, 4> kLocal4 = {10, 0, 0, 1};
const std::array<std::uint8_t, 4> kRemote4 = {10, 0, 0, 2};
const std::array<std::uint8_t, 4> kMarker4 = {10, 0, 0, 99};
const std::array<std::uint8_t, 16> kLocal6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::array<std::uint8_t, 16> kRemote6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr std::uint16_t kDialPort = 443;

class StoppedClock final : public netstack::TimerClock {
 public:
  base::Context::Clock::time_point now() const override { return at_; }

 private:
  const base::Context::Clock::time_point at_ = base::Context::Clock::now();
};

// What the script knows of one connection, by address family and ports.
struct Flow {
  std::uint32_t peerNext = 0;   // the next sequence number we send
  std::uint32_t stackNext = 0;  // the next one we expect from the stack
};
using FlowId = std::tuple<bool, std::uint16_t, std::uint16_t>;  // v6, local port, remote port

class Script {
 public:
  explicit Script(fuzzutil::Input& in) : in_(in) {}

  void run() {
    const std::uint8_t flags = in_.num<std::uint8_t>();
    netstack::Options opt;
    opt.clock = &clock_;
    opt.timerTick = std::chrono::hours(1);  // nothing to look at: the clock stands still
    opt.receiveBuffer = 4096u << in_.range<int>(0, 6);
    opt.sendBuffer = 4096u << in_.range<int>(0, 6);
    opt.backlog = in_.range<std::size_t>(1, 4);
    mtu_ = (flags & 1) ? 1280 : 1500;
    auto created = netstack::Create({base::IPAddr::v4(10, 0, 0, 1), base::IPAddr::v6(kLocal6)}, {}, mtu_, opt);
    check(created.has_value(), "stack");
    dev_ = std::move(created->dev);
    net_ = created->net;

    auto any = net_->ListenTCP(base::AddrPort{base::IPAddr::v6(std::array<std::uint8_t, 16>{}), 80});
    check(any.has_value(), "listen on every address");
    listeners_.push_back(*any);
    auto one = net_->ListenTCP(base::AddrPort{base::IPAddr::v4(10, 0, 0, 1), 81});
    check(one.has_value(), "listen on one address");
    listeners_.push_back(*one);

    std::thread dialer;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    if (flags & 2) {
      const bool v6 = flags & 4;
      const base::AddrPort to{v6 ? base::IPAddr::v6(kRemote6) : base::IPAddr::v4(10, 0, 0, 2), kDialPort};
      dialer = std::thread([this, ctx = ctx, to] {
        auto c = net_->DialTCP(ctx, to);
        if (c) dialed_ = *c;
      });
      // The SYN goes out at once; its source port names the flow.
      for (;;) {
        Bytes p = readOne();
        if (observe(p)) break;
      }
    }

    for (std::size_t i = 0; i < kMaxOps && in_.left() > 0; ++i) {
      step();
      drain();
    }

    cancel();
    if (dialer.joinable()) dialer.join();
    for (auto& c : conns_) (void)c->Close();
    conns_.clear();
    dialed_.reset();
    for (auto& l : listeners_) l->Close();
    dev_->Close();
  }

 private:
  enum Op : std::uint8_t { kSegment, kRaw, kRawMended, kAccept, kRead, kWrite, kCloseWrite, kClose, kOpCount };

  void step() {
    switch (in_.num<std::uint8_t>() % kOpCount) {
      case kSegment:
        segment();
        break;
      case kRaw: {
        Bytes p = in_.bytes(in_.range<std::size_t>(0, 2000));
        keepMarkerOurs(p);
        write(std::move(p));
        break;
      }
      case kRawMended:
        rawMended();
        break;
      case kAccept: {
        auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
        cancel();  // take what is ready, never wait
        auto& l = listeners_[in_.flag() ? 1 : 0];
        if (auto c = l->Accept(ctx); c && conns_.size() < kMaxConns) {
          (*c)->SetDeadline(base::Context::Clock::now() - 1s);  // never block
          conns_.push_back(*c);
        }
        break;
      }
      case kRead: {
        if (auto* c = pickConn()) {
          Bytes buf(in_.range<std::size_t>(0, 70000));
          (void)c->Read(buf);
        }
        break;
      }
      case kWrite: {
        if (auto* c = pickConn()) {
          Bytes data(in_.range<std::size_t>(0, 70000), 'x');
          (void)c->Write(data);
        }
        break;
      }
      case kCloseWrite:
        if (auto* c = pickConn()) (void)c->CloseWrite();
        break;
      case kClose:
        if (auto* c = pickConn()) (void)c->Close();
        break;
      default:
        break;
    }
  }

  // An accepted connection. (The dialled one is used only through its
  // packets: when its dialler wakes depends on the scheduler.)
  netstack::Conn* pickConn() {
    if (conns_.empty()) return nullptr;
    return conns_[in_.range<std::size_t>(0, conns_.size() - 1)].get();
  }

  // A TCP segment from the remote end with right checksums and the
  // fields the input chooses, relative to what the script saw.
  void segment() {
    const bool v6 = in_.flag();
    std::uint16_t localPort, remotePort;
    switch (in_.range<int>(0, 3)) {
      case 0:
        localPort = 80;
        remotePort = static_cast<std::uint16_t>(40000 + in_.range<int>(0, 3));
        break;
      case 1:
        localPort = 81;
        remotePort = static_cast<std::uint16_t>(40000 + in_.range<int>(0, 3));
        break;
      case 2:
        localPort = dialLocalPort_;
        remotePort = kDialPort;
        break;
      default:
        localPort = in_.num<std::uint16_t>();
        remotePort = in_.num<std::uint16_t>();
        break;
    }
    Flow& f = flows_[FlowId{v6, localPort, remotePort}];
    const std::uint8_t flags = in_.num<std::uint8_t>();
    std::uint32_t seq, ack;
    switch (in_.range<int>(0, 2)) {
      case 0:
        seq = f.peerNext;
        break;
      case 1:
        seq = f.peerNext + static_cast<std::uint32_t>(static_cast<std::int32_t>(in_.num<std::int16_t>()));
        break;
      default:
        seq = in_.num<std::uint32_t>();
        break;
    }
    switch (in_.range<int>(0, 2)) {
      case 0:
        ack = f.stackNext;
        break;
      case 1:
        ack = f.stackNext + static_cast<std::uint32_t>(static_cast<std::int32_t>(in_.num<std::int16_t>()));
        break;
      default:
        ack = in_.num<std::uint32_t>();
        break;
    }
    const std::uint16_t window = in_.num<std::uint16_t>();
    Bytes options = in_.bytes(in_.range<std::size_t>(0, 40));
    options.resize((options.size() + 3) / 4 * 4, 0);
    const Bytes payload = in_.bytes(in_.range<std::size_t>(0, 1500));

    Bytes tcp(wire::kTCPHeader + options.size() + payload.size());
    wire::put16(&tcp[0], remotePort);
    wire::put16(&tcp[2], localPort);
    wire::put32(&tcp[4], seq);
    wire::put32(&tcp[8], ack);
    tcp[12] = static_cast<std::uint8_t>((wire::kTCPHeader + options.size()) / 4 << 4);
    tcp[13] = flags;
    wire::put16(&tcp[14], window);
    std::copy(options.begin(), options.end(), tcp.begin() + wire::kTCPHeader);
    std::copy(payload.begin(), payload.end(), tcp.begin() + wire::kTCPHeader + options.size());
    write(packet(v6, wire::kProtoTCP, tcp));

    if (seq == f.peerNext || (flags & wire::kSYN)) {
      f.peerNext = seq + static_cast<std::uint32_t>(payload.size()) + ((flags & wire::kSYN) ? 1 : 0) +
                   ((flags & wire::kFIN) ? 1 : 0);
    }
  }

  // Raw bytes as an IP packet whose lengths and checksums are mended, so
  // that the parsers past the checksums see them.
  void rawMended() {
    const bool v6 = in_.flag();
    Bytes p = in_.bytes(in_.range<std::size_t>(0, 2000));
    if (v6) {
      if (p.size() < wire::kIPv6Header) return;
      p[0] = static_cast<std::uint8_t>(0x60 | (p[0] & 0x0f));
      wire::put16(&p[4], static_cast<std::uint16_t>(p.size() - wire::kIPv6Header));
      std::copy(kLocal6.begin(), kLocal6.end(), p.begin() + 24);
      // A TCP header right after the fixed header gets its checksum.
      if (p[6] == wire::kProtoTCP && p.size() >= wire::kIPv6Header + wire::kTCPHeader) {
        std::uint8_t* t = &p[wire::kIPv6Header];
        const auto len = static_cast<std::uint32_t>(p.size() - wire::kIPv6Header);
        t[16] = t[17] = 0;
        wire::storeChecksum(t + 16, wire::finish(wire::sum(t, len, wire::pseudoSum(true, &p[8], &p[24],
                                                                                    wire::kProtoTCP, len))));
      }
    } else {
      if (p.size() < wire::kIPv4Header) return;
      const std::size_t ihl = std::max<std::size_t>(5, p[0] & 0x0f) * 4;
      if (p.size() < ihl) return;
      p[0] = static_cast<std::uint8_t>(0x40 | (ihl / 4));
      wire::put16(&p[2], static_cast<std::uint16_t>(p.size()));
      p[6] &= 0x80;  // not a fragment
      p[7] = 0;
      std::copy(kLocal4.begin(), kLocal4.end(), p.begin() + 16);
      keepMarkerOurs(p);
      if (p[9] == wire::kProtoTCP && p.size() >= ihl + wire::kTCPHeader) {
        std::uint8_t* t = &p[ihl];
        const auto len = static_cast<std::uint32_t>(p.size() - ihl);
        t[16] = t[17] = 0;
        wire::storeChecksum(t + 16, wire::finish(wire::sum(t, len, wire::pseudoSum(false, &p[12], &p[16],
                                                                                    wire::kProtoTCP, len))));
      }
      p[10] = p[11] = 0;
      wire::storeChecksum(&p[10], wire::finish(wire::sum(p.data(), ihl)));
    }
    write(std::move(p));
  }

  // The marker's address belongs to the script: an echo request from the
  // input claiming it would be answered like the script's own, and end a
  // drain on a reply that is not the one it waits for.
  static void keepMarkerOurs(Bytes& p) {
    if (p.size() >= wire::kIPv4Header && (p[0] >> 4) == 4 &&
        std::equal(kMarker4.begin(), kMarker4.end(), p.begin() + 12)) {
      p[15] ^= 1;
    }
  }

  Bytes packet(bool v6, std::uint8_t proto, const Bytes& payload, bool marker = false) {
    const std::size_t hdr = v6 ? wire::kIPv6Header : wire::kIPv4Header;
    Bytes p(hdr + payload.size());
    std::array<std::uint8_t, 16> src{}, dst{};
    if (v6) {
      src = kRemote6;
      dst = kLocal6;
    } else {
      std::copy(marker ? kMarker4.begin() : kRemote4.begin(), marker ? kMarker4.end() : kRemote4.end(), src.begin());
      std::copy(kLocal4.begin(), kLocal4.end(), dst.begin());
    }
    wire::writeIP(p.data(), v6, src.data(), dst.data(), proto, payload.size(), 0);
    std::copy(payload.begin(), payload.end(), p.begin() + hdr);
    if (proto == wire::kProtoTCP) {
      std::uint8_t* t = p.data() + hdr;
      const auto len = static_cast<std::uint32_t>(payload.size());
      wire::storeChecksum(t + 16, wire::finish(wire::sum(t, len, wire::pseudoSum(v6, src.data(), dst.data(), proto,
                                                                                  len))));
    }
    return p;
  }

  void write(Bytes p) { check(dev_->Write(p).has_value(), "the stack takes every packet"); }

  Bytes readOne() {
    Bytes buf(70000);
    auto n = dev_->Read(buf);
    check(n.has_value(), "the stack's output");
    buf.resize(*n);
    return buf;
  }

  // Sends an echo request and takes the stack's output up to its reply.
  void drain() {
    Bytes echo(8, 0);
    echo[0] = 8;
    wire::put16(&echo[4], 0xbeef);
    wire::put16(&echo[6], ++markers_);
    wire::storeChecksum(&echo[2], wire::finish(wire::sum(echo.data(), echo.size())));
    write(packet(false, wire::kProtoICMP, echo, true));
    for (;;) {
      Bytes p = readOne();
      wire::IPPacket ip;
      check(wire::parseIP(p, ip), "the stack sends well-formed IP");
      if (!ip.v6 && ip.proto == wire::kProtoICMP && std::equal(kMarker4.begin(), kMarker4.end(), ip.dst.begin())) {
        check(ip.payload.size() == 8 && wire::get16(&ip.payload[6]) == markers_, "the echo reply answers the marker");
        return;
      }
      (void)observe(p);
    }
  }

  // Checks a packet from the stack and notes where its flow stands; true
  // for a SYN of the dialled connection.
  bool observe(const Bytes& p) {
    check(p.size() <= static_cast<std::size_t>(mtu_), "the stack's packets fit the MTU");
    wire::IPPacket ip;
    check(wire::parseIP(p, ip), "the stack sends well-formed IP");
    if (ip.proto != wire::kProtoTCP) return false;
    wire::TCPSegment seg;
    check(wire::parseTCP(ip, seg), "the stack's TCP segments have right checksums");
    Flow& f = flows_[FlowId{ip.v6, seg.srcPort, seg.dstPort}];
    const std::uint32_t end = seg.seq + static_cast<std::uint32_t>(seg.data.size()) +
                              ((seg.flags & wire::kSYN) ? 1 : 0) + ((seg.flags & wire::kFIN) ? 1 : 0);
    if (static_cast<std::int32_t>(end - f.stackNext) > 0 || (seg.flags & wire::kSYN)) f.stackNext = end;
    if ((seg.flags & (wire::kSYN | wire::kACK)) == wire::kSYN && seg.dstPort == kDialPort) {
      dialLocalPort_ = seg.srcPort;
      f.peerNext = 1000;  // our ISS, if the script answers
      return true;
    }
    return false;
  }

  fuzzutil::Input& in_;
  StoppedClock clock_;
  int mtu_ = 1500;
  std::unique_ptr<tun::Device> dev_;
  std::shared_ptr<netstack::Net> net_;
  std::vector<std::shared_ptr<netstack::Listener>> listeners_;
  std::vector<std::shared_ptr<netstack::Conn>> conns_;
  std::shared_ptr<netstack::Conn> dialed_;
  std::map<FlowId, Flow> flows_;
  std::uint16_t dialLocalPort_ = 0;
  std::uint16_t markers_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzutil::Input in(data, size);
  Script(in).run();
  return 0;
}
