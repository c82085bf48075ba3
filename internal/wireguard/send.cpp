// Everything that sends: one packet or a staged queue through the peer's
// current session, keepalives and handshake initiations, and the TUN
// reader, which seals runs of packets for one peer together.
#include <cstring>

#include "wireguard/device_impl.h"
#include "wireguard/inner_ip.h"
#include "wireguard/protocol.h"
#include "wireguard/timers.h"

namespace wireguard {

namespace {

// Packets waiting for a session, per peer; the oldest go first when full.
constexpr std::size_t kMaxStaged = 128;
// Packets the TUN reader takes at once.
constexpr std::size_t kSendBatch = 64;

}  // namespace

bool Device::Impl::sendTo(Peer& p, std::span<const std::uint8_t> datagram) {
  if (!p.endpoint || !up.load()) return false;
  auto r = bind->Send(datagram, *p.endpoint);
  if (!r) {
    if (log.verbose()) log.info("send: " + r.error().text);
    return false;
  }
  p.txBytes += datagram.size();
  return true;
}

// Sends a handshake initiation unless one went out less than the retry
// interval ago.
void Device::Impl::sendInitiation(Peer& p, MonoTime t) {
  if (!up.load() || !identity.valid() || !p.endpoint) return;
  if (initiationSentRecently(p, t)) return;
  timersHandshakeAttempted(p, t);
  if (p.handshakeIndex) indices.drop(*p.handshakeIndex);
  const std::uint32_t idx = indices.add(&p, nullptr);
  p.handshakeIndex = idx;
  auto ephemeral = ephemerals.take();
  auto msg = ephemeral ? p.hs.createInitiation(identity, idx, tai64n(clock->wallNow()), std::move(*ephemeral))
                       : std::unexpected(ephemeral.error());
  if (!msg) {
    log.error("handshake initiation: " + msg.error().text);
    return;
  }
  auto wire = encode(*msg);
  if (!p.cookies.addMacs(wire, t)) return;
  timersInitiationSent(p, t);
  if (log.verbose()) log.info("sending handshake initiation to " + p.endpoint->toString());
  if (sendTo(p, wire)) timersAuthenticatedSent(p, t);
}

// Seals buf's plaintext with the current session and sends it. False
// when there is no usable session.
bool Device::Impl::sealAndSend(Peer& p, Buffer& buf, MonoTime t) {
  SessionPtr s = p.sessions.current();
  if (!usable(s, t)) return false;
  const std::uint64_t counter = s->sendCounter.fetch_add(1);
  if (counter >= kRejectAfterMessages) return false;
  base::Result<std::size_t> n;
  {
    std::lock_guard sl(s->sendMu);
    n = s->kp.seal(counter, std::span<const std::uint8_t>(buf.bytes.data() + kTransportHeaderSize, buf.len), mtu,
                   buf.bytes);
  }
  if (!n) return false;
  const bool keepalive = buf.len == 0;
  if (sendTo(p, std::span<const std::uint8_t>(buf.bytes.data(), *n))) {
    timersAuthenticatedSent(p, t);
    if (!keepalive) timersDataSent(p, t);
  }
  // Rekey: the initiator after REKEY_AFTER_TIME, anyone after the message limit.
  if ((s->kp.initiator() && t - s->created >= kRekeyAfterTime) || counter + 1 >= kRekeyAfterMessages) {
    sendInitiation(p, t);
  }
  return true;
}

void Device::Impl::stage(Peer& p, BufferPtr b) {
  if (p.staged.size() >= kMaxStaged) {
    pool.put(std::move(p.staged.front()));
    p.staged.pop_front();
  }
  p.staged.push_back(std::move(b));
}

void Device::Impl::clearStaged(Peer& p) {
  for (auto& b : p.staged) pool.put(std::move(b));
  p.staged.clear();
}

// Sends what waited for a session, in order.
void Device::Impl::flushStaged(Peer& p, MonoTime t) {
  while (!p.staged.empty()) {
    if (!sealAndSend(p, *p.staged.front(), t)) return;
    pool.put(std::move(p.staged.front()));
    p.staged.pop_front();
  }
}

// Sends one packet to the peer, or keeps it until a handshake completes.
void Device::Impl::sendPacket(Peer& p, BufferPtr b, MonoTime t) {
  if (!p.staged.empty()) flushStaged(p, t);
  if (p.staged.empty() && sealAndSend(p, *b, t)) {
    pool.put(std::move(b));
    return;
  }
  stage(p, std::move(b));
  sendInitiation(p, t);
}

void Device::Impl::sendKeepalive(Peer& p, MonoTime t) {
  if (!p.staged.empty()) {
    flushStaged(p, t);
    if (p.staged.empty()) return;  // something went out
  }
  BufferPtr b = pool.get();
  b->len = 0;
  sendPacket(p, std::move(b), t);
}

// Packets are read in batches (a TUN device with offload cuts large
// segments into many); consecutive packets for one peer with a usable
// session form a run: they get their counters in order, are sealed in
// place together (spread over the crypto helpers) under one hold of the
// session's send lock, and leave together in counter order.
struct Device::Impl::SendRun {
  Peer* peer = nullptr;
  SessionPtr session;
  std::unique_lock<std::mutex> sendLock;
  base::AddrPort to;
  // Each packet sits inside its `out`, after the header room.
  std::vector<Keypair::Sealing> jobs;
  std::vector<std::span<const std::uint8_t>> datagrams;
  bool data = false;
  bool rekey = false;
};

// Seals a run's packets, sends them and brings the peer's timers up to
// date. Called with configMu held.
void Device::Impl::finishRun(SendRun& run, MonoTime t) {
  if (!run.jobs.empty()) {
    const Keypair& kp = run.session->kp;
    // Two at a time: the AVX-512 engines run two messages side by side.
    workers.ForEach(
        (run.jobs.size() + 1) / 2,
        [&](std::size_t k) {
          Keypair::Sealing& j = run.jobs[2 * k];
          if (2 * k + 1 < run.jobs.size()) return kp.sealTwo(j, run.jobs[2 * k + 1], mtu);
          kp.seal(j, mtu);
        },
        kParallelMin / 2);
    for (const Keypair::Sealing& j : run.jobs) {
      if (j.sealed) run.datagrams.push_back(j.out.first(j.sealed));
    }
    run.jobs.clear();
  }
  if (run.sendLock.owns_lock()) run.sendLock.unlock();
  if (!run.peer) return;
  Peer& p = *run.peer;
  if (!run.datagrams.empty()) {
    auto r = up.load() ? bind->SendBatch(run.datagrams, run.to) : base::fail("device is down");
    if (!r && log.verbose()) log.info("send: " + r.error().text);
    std::uint64_t bytes = 0;
    for (const auto& d : run.datagrams) bytes += d.size();
    std::lock_guard lk(p.mu);
    if (r) {
      p.txBytes += bytes;
      timersAuthenticatedSent(p, t);
      if (run.data) timersDataSent(p, t);
    }
    if (run.rekey) sendInitiation(p, t);
  }
  run.peer = nullptr;
  run.session.reset();
  run.datagrams.clear();
  run.data = false;
  run.rekey = false;
}

// The slow way for one packet: through the peer's staging queue.
void Device::Impl::sendOne(Peer& p, std::span<const std::uint8_t> pkt, MonoTime t) {
  BufferPtr b = pool.get();
  std::memcpy(b->bytes.data() + kTransportHeaderSize, pkt.data(), pkt.size());
  b->len = pkt.size();
  std::lock_guard lk(p.mu);
  if (!up.load()) {
    pool.put(std::move(b));
    return;
  }
  sendPacket(p, std::move(b), t);
}

void Device::Impl::tunLoop() {
  const std::size_t room = pool.bufferSize() - kTransportHeaderSize - kPaddingMultiple - kTagSize;
  std::vector<std::uint8_t> storage(kSendBatch * pool.bufferSize());
  std::vector<std::span<std::uint8_t>> whole, in;
  for (std::size_t i = 0; i < kSendBatch; ++i) {
    whole.emplace_back(storage.data() + i * pool.bufferSize(), pool.bufferSize());
    in.push_back(whole.back().subspan(kTransportHeaderSize, room));
  }
  std::vector<std::size_t> sizes(kSendBatch);
  SendRun run;
  run.jobs.reserve(kSendBatch);
  run.datagrams.reserve(kSendBatch);
  for (;;) {
    auto n = tun->ReadBatch(in, sizes);
    if (!n) {
      if (tunClosed.load()) break;
      continue;
    }
    if (!up.load()) continue;
    std::shared_lock cfg(configMu);
    const MonoTime t = now();
    for (std::size_t i = 0; i < *n; ++i) {
      const std::size_t len = sizes[i];
      if (len == 0) continue;
      const std::uint8_t* pkt = in[i].data();
      const auto dst = innerDestination({pkt, len});
      if (dst.empty()) continue;
      Peer* p = allowed.lookup(dst);
      if (!p) continue;
      if (run.peer != p) {
        finishRun(run, t);
        std::lock_guard lk(p->mu);
        if (!up.load()) break;
        if (p->staged.empty() && p->endpoint && usable(p->sessions.current(), t)) {
          run.peer = p;
          run.session = p->sessions.current();
          run.to = *p->endpoint;
          run.sendLock = std::unique_lock<std::mutex>(run.session->sendMu);
        }
      }
      if (!run.peer) {
        sendOne(*p, {pkt, len}, t);
        continue;
      }
      Session& s = *run.session;
      const std::uint64_t counter = s.sendCounter.fetch_add(1);
      if (counter >= kRejectAfterMessages) {
        // The session ran out: what follows goes the slow way.
        finishRun(run, t);
        sendOne(*p, {pkt, len}, t);
        continue;
      }
      run.jobs.push_back({counter, {pkt, len}, whole[i], 0});
      run.data = true;
      if ((s.kp.initiator() && t - s.created >= kRekeyAfterTime) || counter + 1 >= kRekeyAfterMessages) {
        run.rekey = true;
      }
    }
    finishRun(run, t);
  }
  base::secureZero(storage.data(), storage.size());
}

}  // namespace wireguard
