#include "netstack/stack.h"

#include <algorithm>
#include <cstring>

namespace netstack {

namespace {

constexpr char kStackClosed[] = "netstack is closed";
constexpr char kUseClosed[] = "use of closed network connection";
constexpr char kTimeout[] = "i/o timeout";
constexpr std::uint16_t kEphemeralFirst = 32768;
constexpr std::uint16_t kEphemeralCount = 28232;  // up to 60999
constexpr std::size_t kPoolMax = 1024;
// Caps one copy made under mu_: a read returns at most 1 MiB per call, and a write appends at most
// that much before output runs.
constexpr std::size_t kIoChunk = std::size_t{1} << 20;
constexpr std::size_t kFlushEvery = 64;

// b must lie between 1 and 63, because shifting a 64-bit value by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4: the keyed hash behind initial sequence numbers, so that they
// cannot be predicted from outside (RFC 6528).
std::uint64_t siphash(const std::array<std::uint64_t, 2>& key, const std::uint8_t* in, std::size_t len) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
  std::uint64_t v3 = 0x7465646279746573ULL ^ key[1];
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  // Whole 8-byte words are mixed first. The 37-byte input of newIss gives four words, and its last
  // 5 bytes go into the closing word.
  std::size_t full = len / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int j = 7; j >= 0; --j) m = (m << 8) | in[i + static_cast<std::size_t>(j)];
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  // The closing word holds the length modulo 256 in its top byte and up to 7 leftover bytes below
  // it, so inputs that differ only in trailing zero bytes still hash differently.
  std::uint64_t b = static_cast<std::uint64_t>(len) << 56;
  for (std::size_t j = 0; j < len - full; ++j) b |= std::uint64_t{in[full + j]} << (8 * j);
  v3 ^= b;
  round();
  round();
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// For IPv4 only the first four bytes are compared, so the rest of a 16-byte array does not matter
// here; for IPv6 the pointer must cover 16 bytes.
bool sameFamilyAddr(const base::IPAddr& a, bool v6, const std::uint8_t* bytes) {
  if (v6 != a.is6()) return false;
  return std::memcmp(a.bytes().data(), bytes, v6 ? 16 : 4) == 0;
}

base::IPAddr toAddr(bool v6, const std::array<std::uint8_t, 16>& b) {
  if (v6) return base::IPAddr::v6(b);
  return base::IPAddr::v4(b[0], b[1], b[2], b[3]);
}

}  // namespace

// All 16 bytes of both addresses enter the hash, even for IPv4. Keys of one IPv4 flow must
// therefore agree in the 12 unused bytes too, or they land in different buckets; dial zeroes them
// for this reason.
std::size_t FlowKeyHash::operator()(const FlowKey& k) const {
  std::uint64_t a, b, c, d;
  std::memcpy(&a, k.localIP.data(), 8);
  std::memcpy(&b, k.localIP.data() + 8, 8);
  std::memcpy(&c, k.remoteIP.data(), 8);
  std::memcpy(&d, k.remoteIP.data() + 8, 8);
  std::uint64_t h = a * 0x9e3779b97f4a7c15ULL;
  h = (h ^ b) * 0xbf58476d1ce4e5b9ULL;
  h = (h ^ c) * 0x94d049bb133111ebULL;
  h = (h ^ d) * 0x9e3779b97f4a7c15ULL;
  // The fields do not overlap: the remote port fills bits 0 to 15, the local port bits 16 to 31,
  // and the family flag sits at bit 32.
  h ^= (std::uint64_t{k.localPort} << 16 | k.remotePort | std::uint64_t{k.v6} << 32) * 0xbf58476d1ce4e5b9ULL;
  return static_cast<std::size_t>(h ^ (h >> 31));
}

Stack::Stack(std::vector<base::IPAddr> local, std::vector<base::IPAddr> dns, int mtu, const Options& opt)
    : tcp::Host(tcp::Config{mtu, tcp::windowScaleFor(opt.receiveBuffer), opt.timeWait, opt.minRTO, opt.delayedAck}),
      local_(std::move(local)),
      dns_(std::move(dns)),
      opt_(opt) {
  std::random_device rd;
  std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
  rng_.seed(seq);
  isnKey_ = {rng_(), rng_()};
  ipId_ = static_cast<std::uint16_t>(rng_());
}

Stack::~Stack() { shutdown(); }

void Stack::start() {
  timer_ = std::thread([this] { timerLoop(); });
}

// Works in three steps: end connections and listeners under mu_, close the device queue under
// qmu_, then join the timer thread with neither lock held. A second call finds closed_ set and
// repeats only the harmless parts.
void Stack::shutdown() {
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      for (auto& [k, t] : conns_) {
        // An earlier error is kept, so a caller learns the first reason its connection failed.
        if (!t->err) t->err = kStackClosed;
        t->state = TcpState::Closed;
        // Must agree with the table being cleared below: a later close then just frees the buffers
        // instead of trying to send a FIN.
        t->inTable = false;
        t->cv.notify_all();
      }
      conns_.clear();
      for (auto& l : listeners_) {
        l->closed = true;
        for (auto& t : l->ready) t->cv.notify_all();
        l->cv.notify_all();
      }
      listeners_.clear();
      out_.clear();
      timerCv_.notify_all();
    }
  }
  {
    std::lock_guard lk(qmu_);
    qclosed_ = true;
    queue_.clear();
    qcv_.notify_all();
  }
  // The join waits until timerLoop has taken mu_ and seen closed_, so doing it under mu_ would
  // deadlock. The id check covers a shutdown that runs on the timer thread, which cannot join
  // itself.
  if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
}

std::vector<std::uint8_t> Stack::packetBuffer() {
  if (free_.empty()) {
    // Take every buffer the device side has given back in one go.
    std::lock_guard lk(qmu_);
    free_.swap(pool_);
  }
  if (!free_.empty()) {
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  std::vector<std::uint8_t> b;
  b.reserve(static_cast<std::size_t>(config().mtu));
  return b;
}

void Stack::send(std::vector<std::uint8_t> pkt) {
  out_.push_back(std::move(pkt));
  // A long burst goes out in pieces, so the device reader starts early.
  if (out_.size() >= kFlushEvery) flushOut();
}

// Needs mu_ for out_ and takes qmu_ inside it. Anything that puts packets into out_ must reach
// this call before it waits or returns, or the packets stay unseen by the device reader.
void Stack::flushOut() {
  if (out_.empty()) return;
  std::size_t added = 0;
  {
    std::lock_guard lk(qmu_);
    for (auto& pkt : out_) {
      if (qclosed_ || queue_.size() >= opt_.outputQueue) {
        // Like a full interface queue: the packet is lost and TCP recovers.
        if (pool_.size() < kPoolMax) pool_.push_back(std::move(pkt));
        continue;
      }
      queue_.push_back(std::move(pkt));
      ++added;
    }
    // One packet can satisfy only one reader, so waking one is enough; several packets may serve
    // several readers.
    if (added == 1) {
      qcv_.notify_one();
    } else if (added > 1) {
      qcv_.notify_all();
    }
  }
  out_.clear();
}

// A packet that does not fit is removed from the queue before the error is returned, so the next
// read goes on to the following packet instead of failing on the same one.
base::Result<std::size_t> Stack::readPacket(std::span<std::uint8_t> buf) {
  std::unique_lock lk(qmu_);
  qcv_.wait(lk, [&] { return qclosed_ || !queue_.empty(); });
  if (qclosed_) return base::fail("tun device is closed");
  auto pkt = std::move(queue_.front());
  queue_.pop_front();
  std::size_t n = pkt.size();
  bool fits = n <= buf.size();
  if (fits) std::memcpy(buf.data(), pkt.data(), n);
  if (pool_.size() < kPoolMax) pool_.push_back(std::move(pkt));
  if (!fits) return base::fail("netstack: packet of " + std::to_string(n) + " bytes does not fit the buffer");
  return n;
}

base::Result<std::size_t> Stack::readPackets(std::span<const std::span<std::uint8_t>> bufs,
                                             std::span<std::size_t> sizes) {
  if (bufs.empty() || sizes.size() < bufs.size()) return base::fail("netstack: no buffer to read into");
  // Packets are taken out under the lock and copied outside it, so the
  // stack keeps queueing while the reader copies.
  constexpr std::size_t kTake = 64;
  std::array<std::vector<std::uint8_t>, kTake> taken;
  std::size_t want = std::min(bufs.size(), kTake);
  std::size_t count = 0;
  {
    std::unique_lock lk(qmu_);
    qcv_.wait(lk, [&] { return qclosed_ || !queue_.empty(); });
    if (qclosed_) return base::fail("tun device is closed");
    while (count < want && !queue_.empty()) {
      // A packet too large for its buffer fails alone: it is taken only
      // as the first of a batch.
      if (count > 0 && queue_.front().size() > bufs[count].size()) break;
      taken[count++] = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  std::size_t n = 0;
  bool tooBig = false;
  std::size_t bigSize = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& pkt = taken[i];
    if (pkt.size() > bufs[i].size()) {
      tooBig = true;
      bigSize = pkt.size();
      break;
    }
    std::memcpy(bufs[i].data(), pkt.data(), pkt.size());
    sizes[i] = pkt.size();
    ++n;
  }
  {
    // Emptied buffers go back under a single lock; those beyond kPoolMax are freed when taken goes
    // out of scope.
    std::lock_guard lk(qmu_);
    for (std::size_t i = 0; i < count && pool_.size() < kPoolMax; ++i) pool_.push_back(std::move(taken[i]));
  }
  if (tooBig)
    return base::fail("netstack: packet of " + std::to_string(bigSize) + " bytes does not fit the buffer");
  return n;
}

base::Result<void> Stack::writePacket(std::span<const std::uint8_t> pkt) {
  const std::span<const std::uint8_t> one[1] = {pkt};
  return writePackets(one);
}

base::Result<void> Stack::writePackets(std::span<const std::span<const std::uint8_t>> pkts) {
  // Headers and checksums are checked before the lock is taken.
  struct Parsed {
    wire::IPPacket ip;
    wire::TCPSegment seg;
    bool tcp = false;
  };
  constexpr std::size_t kChunk = 64;
  std::array<Parsed, kChunk> parsed;
  for (std::size_t base = 0; base < pkts.size(); base += kChunk) {
    std::size_t n = std::min(kChunk, pkts.size() - base);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // kept advances only after a packet passes its checks, so a rejected one has its slot
      // overwritten by the next. If the second of three packets is bad, the third lands in slot 1
      // and kept ends at 2. Rejected packets are dropped without an error to the caller.
      Parsed& p = parsed[kept];
      if (!wire::parseIP(pkts[base + i], p.ip)) continue;
      p.tcp = p.ip.proto == wire::kProtoTCP;
      if (p.tcp && !wire::parseTCP(p.ip, p.seg)) continue;
      ++kept;
    }
    // The lock is taken anew for each chunk of 64 packets, which lets readers, writers and timers
    // in between during a large batch.
    std::lock_guard lk(mu_);
    if (closed_) return base::fail("tun device is closed");
    // Declared after lk and so destroyed before it: its destructor runs while mu_ is still held.
    FlushOnExit flush{*this};
    for (std::size_t i = 0; i < kept; ++i) {
      if (!isLocal(parsed[i].ip.v6, parsed[i].ip.dst.data())) continue;
      dispatch(parsed[i].ip, parsed[i].tcp ? &parsed[i].seg : nullptr);
    }
    finishBatch();
  }
  return {};
}

void Stack::dispatch(const wire::IPPacket& ip, const wire::TCPSegment* seg) {
  switch (ip.proto) {
    case wire::kProtoTCP:
      if (seg) handleTCP(ip, *seg);
      break;
    case wire::kProtoICMP:
      if (!ip.v6) handleICMP(ip);
      break;
    case wire::kProtoICMPv6:
      if (ip.v6) handleICMPv6(ip);
      break;
    default:
      break;
  }
}

// The flag keeps a connection from being listed twice in a batch, however many segments it gets.
// The list holds a shared pointer, so a connection removed during the batch lives until
// finishBatch has woken its waiters.
void Stack::touch(const std::shared_ptr<Tcb>& tp) {
  if (tp->touched) return;
  tp->touched = true;
  touched_.push_back(tp);
}

void Stack::finishBatch() {
  for (auto& tp : touched_) {
    Tcb& t = *tp;
    t.touched = false;
    if (t.inTable) tcp::endOfBatch(*this, t);
    t.cv.notify_all();
  }
  touched_.clear();
}

bool Stack::isLocal(bool v6, const std::uint8_t* addr) const {
  for (const auto& a : local_) {
    if (sameFamilyAddr(a, v6, addr)) return true;
  }
  return false;
}

// The order of the list does not matter: listen refuses overlapping addresses on one port, so at
// most one open listener can match.
std::shared_ptr<ListenerState> Stack::findListener(const FlowKey& k) const {
  for (const auto& l : listeners_) {
    if (l->addr.port != k.localPort || l->closed) continue;
    if (l->anyV6 || (l->anyV4 && !k.v6) || sameFamilyAddr(l->addr.addr, k.v6, k.localIP.data())) return l;
  }
  return nullptr;
}

// The keyed hash gives each flow its own offset, and the clock term adds 1 every 4 microseconds,
// wrapping after about 4.8 hours. A reused flow therefore normally starts above its earlier
// numbers. Real time is used here, not the clock from the options.
std::uint32_t Stack::newIss(const FlowKey& k) {
  std::uint8_t in[37];
  std::memcpy(in, k.localIP.data(), 16);
  std::memcpy(in + 16, k.remoteIP.data(), 16);
  wire::put16(in + 32, k.localPort);
  wire::put16(in + 34, k.remotePort);
  in[36] = k.v6 ? 6 : 4;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
  return static_cast<std::uint32_t>(siphash(isnKey_, in, sizeof in)) + static_cast<std::uint32_t>(us / 4);
}

void Stack::handleTCP(const wire::IPPacket& ip, const wire::TCPSegment& seg) {
  FlowKey k;
  k.v6 = ip.v6;
  k.localIP = ip.dst;
  k.remoteIP = ip.src;
  k.localPort = seg.dstPort;
  k.remotePort = seg.srcPort;
  auto it = conns_.find(k);
  if (it != conns_.end()) {
    auto tp = it->second;
    if (tcp::reopensTimeWait(*tp, seg)) {
      tcp::drop(*this, *tp, nullptr);
    } else {
      tcp::arrive(*this, *tp, seg);
      touch(tp);
      return;
    }
  }
  if (seg.flags & wire::kRST) return;
  if ((seg.flags & (wire::kSYN | wire::kACK | wire::kFIN)) == wire::kSYN) {
    if (auto l = findListener(k)) {
      // With a full accept queue the SYN is dropped and the peer tries
      // again. Half-open connections make room for a new one by dropping
      // their oldest, so that a flood of SYNs cannot shut the listener.
      if (l->ready.size() >= opt_.backlog) return;
      if (l->pending >= opt_.backlog && !evictHalfOpen(*l)) return;
      passiveOpen(l, k, seg);
      return;
    }
  }
  tcp::refuse(*this, k, seg);
}

namespace {

bool halfOpenOf(const std::shared_ptr<Tcb>& t, const ListenerState& l) {
  return t && t->inTable && t->state == TcpState::SynRcvd && t->passive && t->listener.lock().get() == &l;
}

}  // namespace

void Stack::passiveOpen(const std::shared_ptr<ListenerState>& l, const FlowKey& k, const wire::TCPSegment& seg) {
  auto tp = std::make_shared<Tcb>(opt_.sendBuffer, opt_.receiveBuffer);
  Tcb& t = *tp;
  t.key = k;
  t.listener = l;
  ++l->pending;
  l->halfOpen.push_back(tp);
  if (l->halfOpen.size() > 2 * l->pending + 64)
    std::erase_if(l->halfOpen, [&](const std::weak_ptr<Tcb>& w) { return !halfOpenOf(w.lock(), *l); });
  t.inTable = true;
  conns_[k] = tp;
  tcp::acceptSyn(*this, t, seg, newIss(k));
}

bool Stack::evictHalfOpen(ListenerState& l) {
  while (!l.halfOpen.empty()) {
    auto tp = l.halfOpen.front().lock();
    l.halfOpen.pop_front();
    if (halfOpenOf(tp, l)) {
      tcp::drop(*this, *tp, nullptr);
      return true;
    }
  }
  return false;
}

void Stack::timerSet(TimePoint when) {
  if (when < timerNext_) {
    timerNext_ = when;
    timerCv_.notify_one();
  }
}

bool Stack::established(Tcb& t) {
  auto l = t.listener.lock();
  if (l) --l->pending;  // no longer half-open
  auto self = conns_.find(t.key);
  if (!l || l->closed || l->ready.size() >= opt_.backlog || self == conns_.end()) return false;
  l->ready.push_back(self->second);
  l->cv.notify_all();
  return true;
}

void Stack::ended(Tcb& t, bool halfOpen) {
  if (halfOpen && t.passive) {
    if (auto l = t.listener.lock()) --l->pending;
  }
  if (t.inTable) {
    t.inTable = false;
    conns_.erase(t.key);
  }
}

void Stack::handleICMP(const wire::IPPacket& ip) {
  auto m = ip.payload;
  if (m.size() < 8 || m[0] != 8 || m[1] != 0) return;  // echo requests only
  if (!wire::verify(wire::sum(m.data(), m.size()))) return;
  std::size_t total = wire::kIPv4Header + m.size();
  if (total > static_cast<std::size_t>(config().mtu)) return;
  auto buf = packetBuffer();
  buf.resize(total);
  wire::writeIP(buf.data(), false, ip.dst.data(), ip.src.data(), wire::kProtoICMP, m.size(), ipId_++);
  std::uint8_t* r = buf.data() + wire::kIPv4Header;
  std::memcpy(r, m.data(), m.size());
  r[0] = 0;  // echo reply
  r[2] = r[3] = 0;
  wire::storeChecksum(r + 2, wire::finish(wire::sum(r, m.size())));
  send(std::move(buf));
}

void Stack::handleICMPv6(const wire::IPPacket& ip) {
  auto m = ip.payload;
  if (m.size() < 8 || m[0] != 128 || m[1] != 0) return;  // echo requests only
  auto len = static_cast<std::uint32_t>(m.size());
  if (!wire::verify(wire::sum(m.data(), m.size(),
                              wire::pseudoSum(true, ip.src.data(), ip.dst.data(), wire::kProtoICMPv6, len))))
    return;
  std::size_t total = wire::kIPv6Header + m.size();
  if (total > static_cast<std::size_t>(config().mtu)) return;
  auto buf = packetBuffer();
  buf.resize(total);
  wire::writeIP(buf.data(), true, ip.dst.data(), ip.src.data(), wire::kProtoICMPv6, m.size(), 0);
  std::uint8_t* r = buf.data() + wire::kIPv6Header;
  std::memcpy(r, m.data(), m.size());
  r[0] = 129;  // echo reply
  r[2] = r[3] = 0;
  wire::storeChecksum(
      r + 2, wire::finish(wire::sum(r, m.size(), wire::pseudoSum(true, ip.dst.data(), ip.src.data(),
                                                                 wire::kProtoICMPv6, len))));
  send(std::move(buf));
}

void Stack::timerLoop() {
  std::unique_lock lk(mu_);
  std::vector<std::shared_ptr<Tcb>> due;
  while (!closed_) {
    auto now = this->now();
    if (timerNext_ > now) {
      if (opt_.clock) {
        // Time that is moved by hand is looked at now and then.
        timerCv_.wait_for(lk, opt_.timerTick);
      } else if (timerNext_ == kNever) {
        timerCv_.wait(lk);
      } else {
        timerCv_.wait_until(lk, timerNext_);
      }
      continue;
    }
    due.clear();
    for (auto& [k, t] : conns_) {
      if (t->nextTimer() <= now) due.push_back(t);
    }
    for (auto& t : due) {
      if (t->inTable) tcp::onTimers(*this, *t, now);
    }
    flushOut();
    due.clear();
    TimePoint next = kNever;
    for (auto& [k, t] : conns_) next = std::min(next, t->nextTimer());
    timerNext_ = next;
  }
}

// ---- the handle side ----

base::Result<std::shared_ptr<Tcb>> Stack::dial(const base::Context& ctx, const base::AddrPort& to) {
  base::IPAddr raddr = to.addr.unmap();
  std::string what = "dial tcp " + to.toString();
  if (!raddr.valid() || raddr.isUnspecified() || raddr.isMulticast() || to.port == 0)
    return base::fail(what + ": invalid address");
  const base::IPAddr* laddr = nullptr;
  for (const auto& a : local_) {
    if (a.is6() == raddr.is6()) {
      laddr = &a;
      break;
    }
  }
  if (!laddr) return base::fail(what + ": network is unreachable");
  auto tp = std::make_shared<Tcb>(opt_.sendBuffer, opt_.receiveBuffer);
  Tcb& t = *tp;
  auto reg = ctx.onDone([this, tp] {
    std::lock_guard lk(mu_);
    tp->cv.notify_all();
  });
  std::unique_lock lk(mu_);
  if (closed_) return base::fail(what + ": " + kStackClosed);
  if (auto e = ctx.err()) return base::failWrap(what, *e);
  FlowKey k;
  k.v6 = raddr.is6();
  k.localIP = laddr->bytes();
  k.remoteIP = raddr.bytes();
  if (!k.v6) {
    std::fill(k.localIP.begin() + 4, k.localIP.end(), 0);
    std::fill(k.remoteIP.begin() + 4, k.remoteIP.end(), 0);
  }
  k.remotePort = to.port;
  bool found = false;
  std::uint32_t start = static_cast<std::uint32_t>(rng_() % kEphemeralCount);
  for (std::uint32_t i = 0; i < kEphemeralCount && !found; ++i) {
    k.localPort = static_cast<std::uint16_t>(kEphemeralFirst + (start + i) % kEphemeralCount);
    if (conns_.count(k)) continue;
    bool listened = std::any_of(listeners_.begin(), listeners_.end(),
                                [&](const auto& l) { return l->addr.port == k.localPort; });
    if (!listened) found = true;
  }
  if (!found) return base::fail(what + ": no free local port");
  t.key = k;
  t.inTable = true;
  conns_[k] = tp;
  tcp::connect(*this, t, newIss(k));
  flushOut();
  while ((t.state == TcpState::SynSent || t.state == TcpState::SynRcvd) && !t.err && !closed_ && !ctx.done())
    t.cv.wait(lk);
  if (t.err) return base::fail(what + ": " + *t.err);
  if (closed_) return base::fail(what + ": " + kStackClosed);
  if (t.state == TcpState::SynSent || t.state == TcpState::SynRcvd) {
    tcp::drop(*this, t, nullptr);
    auto e = ctx.err();
    return base::failWrap(what, e ? *e : base::Error{"context canceled"});
  }
  if (t.state == TcpState::Closed) return base::fail(what + ": connection reset by peer");
  return tp;
}

base::Result<std::shared_ptr<ListenerState>> Stack::listen(const base::AddrPort& at) {
  base::IPAddr a = at.addr.unmap();
  std::string what = "listen tcp " + at.toString();
  auto l = std::make_shared<ListenerState>();
  l->addr = base::AddrPort{a, at.port};
  // An address that is not valid, such as one left unset, listens on both families, just like ::.
  if (!a.valid() || a.isUnspecified()) {
    l->anyV6 = !a.valid() || a.is6();
    l->anyV4 = true;
  } else if (!std::any_of(local_.begin(), local_.end(), [&](const auto& x) { return x == a; })) {
    return base::fail(what + ": bind: cannot assign requested address");
  }
  std::lock_guard lk(mu_);
  if (closed_) return base::fail(what + ": " + kStackClosed);
  auto clash = [&](std::uint16_t port) {
    for (const auto& o : listeners_) {
      if (o->addr.port != port) continue;
      bool oAny = o->anyV4 || o->anyV6;
      if (oAny || l->anyV4 || l->anyV6 || o->addr.addr == l->addr.addr) return true;
    }
    return false;
  };
  if (at.port == 0) {
    std::uint32_t start = static_cast<std::uint32_t>(rng_() % kEphemeralCount);
    bool found = false;
    for (std::uint32_t i = 0; i < kEphemeralCount && !found; ++i) {
      auto port = static_cast<std::uint16_t>(kEphemeralFirst + (start + i) % kEphemeralCount);
      if (!clash(port)) {
        l->addr.port = port;
        found = true;
      }
    }
    if (!found) return base::fail(what + ": no free local port");
  } else if (clash(at.port)) {
    return base::fail(what + ": bind: address already in use");
  }
  listeners_.push_back(l);
  return l;
}

base::Result<std::shared_ptr<Tcb>> Stack::accept(ListenerState& l, const base::Context& ctx) {
  auto reg = ctx.onDone([this, &l] {
    std::lock_guard lk(mu_);
    l.cv.notify_all();
  });
  std::unique_lock lk(mu_);
  for (;;) {
    if (l.closed || closed_) return base::fail(std::string("accept tcp ") + l.addr.toString() + ": " + kUseClosed);
    // Checked before the context, so a connection that is already waiting is handed out even if
    // the context has ended.
    if (!l.ready.empty()) {
      auto t = std::move(l.ready.front());
      l.ready.pop_front();
      t->listener.reset();
      return t;
    }
    if (auto e = ctx.err()) return base::failWrap("accept tcp " + l.addr.toString(), *e);
    l.cv.wait(lk);
  }
}

void Stack::closeListener(ListenerState& l) {
  std::lock_guard lk(mu_);
  FlushOnExit flush{*this};
  if (l.closed) return;
  l.closed = true;
  std::erase_if(listeners_, [&](const auto& p) { return p.get() == &l; });
  for (auto& t : l.ready) tcp::reset(*this, *t, "connection reset by peer");
  l.ready.clear();
  l.cv.notify_all();
}

// Needs mu_. The order decides which error is reported: the owner's own close hides a reset, and a
// reset hides the shutdown of the stack. Reads skip the state check because they can go on after
// this side has sent its FIN.
base::Result<void> Stack::waitable(Tcb& t, bool forWrite) const {
  if (t.userClosed) return base::fail(kUseClosed);
  if (forWrite && t.finQueued) return base::fail("write after the connection was closed for writing");
  if (t.err) return base::fail(*t.err);
  if (closed_) return base::fail(kStackClosed);
  if (forWrite && t.state != TcpState::Established && t.state != TcpState::CloseWait)
    return base::fail("connection is closed");
  return {};
}

base::Result<std::size_t> Stack::read(Tcb& t, std::span<std::uint8_t> buf) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (t.userClosed) return base::fail(kUseClosed);
    if (t.rcvBuf.size() > 0) {
      std::size_t n = tcp::receive(*this, t, buf.data(), std::min(buf.size(), kIoChunk));
      flushOut();
      return n;
    }
    if (t.finRcvd || buf.empty()) return std::size_t{0};
    if (auto r = waitable(t, false); !r) return std::unexpected(r.error());
    if (t.deadline == kNever) {
      t.cv.wait(lk);
    } else {
      if (Clock::now() >= t.deadline) return base::fail(kTimeout);
      t.cv.wait_until(lk, t.deadline);
    }
  }
}

base::Result<std::size_t> Stack::write(Tcb& t, std::span<const std::uint8_t> data) {
  std::unique_lock lk(mu_);
  FlushOnExit flush{*this};
  std::size_t done = 0;
  while (done < data.size()) {
    if (auto r = waitable(t, true); !r) return std::unexpected(r.error());
    std::size_t space = t.sndBuf.space();
    if (space > 0) {
      std::size_t n = std::min({space, data.size() - done, kIoChunk});
      tcp::send(*this, t, data.data() + done, n);
      done += n;
      continue;
    }
    flushOut();
    if (t.deadline == kNever) {
      t.cv.wait(lk);
    } else {
      if (Clock::now() >= t.deadline) return base::fail(kTimeout);
      t.cv.wait_until(lk, t.deadline);
    }
  }
  return done;
}

void Stack::setDeadline(Tcb& t, TimePoint d) {
  std::lock_guard lk(mu_);
  t.deadline = d == TimePoint{} ? kNever : d;
  // Blocked calls wake, find nothing else changed and wait again with the new deadline, or fail if
  // it has passed.
  t.cv.notify_all();
}

base::Result<void> Stack::closeWrite(Tcb& t) {
  std::lock_guard lk(mu_);
  FlushOnExit flush{*this};
  if (t.userClosed) return base::fail(kUseClosed);
  if (t.finQueued) return {};
  if (t.err) return base::fail(*t.err);
  if (closed_) return base::fail(kStackClosed);
  if (!tcp::finishSending(*this, t)) return base::fail("connection is closed");
  return {};
}

base::Result<void> Stack::close(Tcb& t) {
  std::lock_guard lk(mu_);
  FlushOnExit flush{*this};
  if (t.userClosed) return {};
  t.userClosed = true;
  t.cv.notify_all();
  if (closed_ || !t.inTable || t.state == TcpState::TimeWait) {
    t.releaseBuffers();
    return {};
  }
  tcp::ownerClosed(*this, t);
  return {};
}

base::AddrPort Stack::localAddr(const Tcb& t) const { return {toAddr(t.key.v6, t.key.localIP), t.key.localPort}; }
base::AddrPort Stack::remoteAddr(const Tcb& t) const { return {toAddr(t.key.v6, t.key.remoteIP), t.key.remotePort}; }

}  // namespace netstack
