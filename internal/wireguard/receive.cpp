// The UDP side: each receiver takes datagrams in batches, hands handshake
// messages on (handshake.cpp), and opens runs of transport messages
// together, delivering their packets to the TUN device together.
#include <algorithm>

#include "wireguard/device_impl.h"
#include "wireguard/inner_ip.h"
#include "wireguard/timers.h"

namespace wireguard {

namespace {

// Datagrams are taken in batches; the packets they carry go to the TUN
// device together, so that it may merge them.
constexpr std::size_t kReceiveBatch = 16;
constexpr std::size_t kReceiveBuffer = 65536;
// An OpenJob whose session is unknown or too old.
constexpr std::size_t kNoEntry = ~std::size_t{0};

}  // namespace

// Consecutive transport messages of one session in a batch: the session
// is looked up and its receive lock taken once, and the peer's state is
// brought up to date once for all of them.
struct Device::Impl::ReceiveGroup {
  std::uint32_t index = 0;
  std::optional<IndexEntry> entry;
  std::unique_lock<std::mutex> receiveLock;
  std::size_t count = 0;  // authenticated messages
  std::uint64_t bytes = 0;
  bool data = false;      // any with a payload
  base::AddrPort from;    // of the last one
  MonoTime t{};
};

// Transport messages wait in a batch until a message of another kind or
// the end of what the socket gave: they are then decrypted together
// (spread over the crypto helpers) and delivered in arrival order, the
// counters recorded in that order.
struct Device::Impl::OpenJob {
  Keypair::Decrypting d;  // the message, and once decrypted its counter and plaintext
  base::AddrPort from;
  std::uint32_t index = 0;      // the receiver index
  std::size_t entry = kNoEntry;  // in OpenBatch::entries
};

struct Device::Impl::OpenBatch {
  std::vector<OpenJob> jobs;
  std::vector<IndexEntry> entries;  // the sessions the jobs name
};

void Device::Impl::receiveLoop(std::size_t which) {
  std::vector<std::uint8_t> storage(kReceiveBatch * kReceiveBuffer);
  std::vector<std::span<std::uint8_t>> bufs;
  for (std::size_t i = 0; i < kReceiveBatch; ++i) bufs.emplace_back(storage.data() + i * kReceiveBuffer, kReceiveBuffer);
  std::vector<Bind::Received> got(kReceiveBatch);
  std::vector<std::span<const std::uint8_t>> writes;
  writes.reserve(kReceiveBatch * 64);
  OpenBatch pending;
  pending.jobs.reserve(kReceiveBatch * 64);
  for (;;) {
    auto n = bind->ReceiveBatch(which, bufs, got);
    if (!n) {
      if (log.verbose()) log.info("udp receiver stopped: " + n.error().text);
      break;
    }
    if (!up.load()) continue;
    writes.clear();
    {
      std::shared_lock cfg(configMu);
      ReceiveGroup group;
      for (std::size_t i = 0; i < *n; ++i) {
        const Bind::Received& r = got[i];
        const std::size_t seg = r.segment ? r.segment : r.len;
        for (std::size_t off = 0; off < r.len; off += seg) {
          std::span<std::uint8_t> d(bufs[i].data() + off, std::min(seg, r.len - off));
          auto type = messageType(d);
          if (!type) continue;
          switch (*type) {
            case MessageType::initiation:
            case MessageType::response:
              openPending(pending, group, writes);
              finishGroup(group);
              if (!handleHandshakeHere(d, r.from)) enqueueHandshake(d, r.from);
              break;
            case MessageType::cookieReply:
              openPending(pending, group, writes);
              finishGroup(group);
              receiveCookieReply(d);
              break;
            case MessageType::transport:
              pending.jobs.push_back({{d}, r.from});
              break;
          }
        }
      }
      openPending(pending, group, writes);
      finishGroup(group);
    }
    if (!writes.empty()) {
      if (auto w = tun->WriteBatch(writes); !w && log.verbose()) log.info("tun write: " + w.error().text);
    }
  }
  base::secureZero(storage.data(), storage.size());
}

// Brings the peer up to date for the messages of a group. Called with
// configMu held.
void Device::Impl::finishGroup(ReceiveGroup& g) {
  if (g.receiveLock.owns_lock()) g.receiveLock.unlock();
  if (!g.entry || g.count == 0) {
    g.entry.reset();
    return;
  }
  Peer& p = *g.entry->peer;
  Session& s = *g.entry->session;
  const MonoTime t = g.t;
  std::lock_guard lk(p.mu);
  if (up.load()) {
    // The initiator used the session: it is confirmed.
    if (p.sessions.confirm(g.entry->session)) p.lastHandshake = clock->wallNow();
    if (!p.endpoint || !(*p.endpoint == g.from)) {
      if (log.verbose()) log.info("peer endpoint now " + g.from.toString());
      p.endpoint = g.from;
    }
    p.rxBytes += g.bytes;
    timersAuthenticatedReceived(p, t);
    if (!p.staged.empty()) flushStaged(p, t);
    if (g.data) timersDataReceived(p, t);
    if (g.entry->session == p.sessions.current() && s.kp.initiator() && !s.rekeyOnReceiveDone &&
        t - s.created >= kRekeyOnReceiveAge) {
      s.rekeyOnReceiveDone = true;
      sendInitiation(p, t);
    }
  }
  g.entry.reset();
  g.count = 0;
  g.bytes = 0;
  g.data = false;
}

// Called with configMu held.
void Device::Impl::openPending(OpenBatch& b, ReceiveGroup& g, std::vector<std::span<const std::uint8_t>>& writes) {
  if (b.jobs.empty()) return;
  const MonoTime t = now();
  // The session of each message, looked up once for a row of messages
  // to the same index; too old a session takes nothing.
  std::optional<std::uint32_t> lastIndex;
  std::size_t lastEntry = kNoEntry;
  for (OpenJob& j : b.jobs) {
    auto header = parseTransportHeader(j.d.message);
    if (!header) continue;
    if (lastIndex != header->receiver) {
      lastIndex = header->receiver;
      lastEntry = kNoEntry;
      auto entry = indices.find(header->receiver);
      if (entry && entry->session && t - entry->session->created < kRejectAfterTime) {
        lastEntry = b.entries.size();
        b.entries.push_back(std::move(*entry));
      }
    }
    j.index = header->receiver;
    j.entry = lastEntry;
  }
  // Neighbours for the same session are decrypted two at a time (the
  // AVX-512 engines run two messages side by side).
  workers.ForEach(
      (b.jobs.size() + 1) / 2,
      [&](std::size_t k) {
        OpenJob& j = b.jobs[2 * k];
        OpenJob* next = 2 * k + 1 < b.jobs.size() ? &b.jobs[2 * k + 1] : nullptr;
        if (next && j.entry != kNoEntry && next->entry == j.entry) {
          return b.entries[j.entry].session->kp.decryptTwo(j.d, next->d);
        }
        for (OpenJob* o : {&j, next}) {
          if (o && o->entry != kNoEntry) b.entries[o->entry].session->kp.decrypt(o->d);
        }
      },
      kParallelMin / 2);
  for (const OpenJob& j : b.jobs) {
    if (j.d.ok) deliver(j, b.entries[j.entry], t, g, writes);
  }
  b.jobs.clear();
  b.entries.clear();
}

// Records a decrypted message's counter and adds its packet, if any and
// if its source is one the peer may use, to `writes`.
void Device::Impl::deliver(const OpenJob& j, const IndexEntry& entry, MonoTime t, ReceiveGroup& g,
             std::vector<std::span<const std::uint8_t>>& writes) {
  if (!g.entry || g.index != j.index) {
    finishGroup(g);
    g.entry = entry;
    g.index = j.index;
    g.t = t;
    g.receiveLock = std::unique_lock<std::mutex>(g.entry->session->receiveMu);
  }
  Session& s = *g.entry->session;
  if (!s.kp.accept(j.d.counter)) return;
  std::span<std::uint8_t> plain = j.d.plain;
  ++g.count;
  g.bytes += j.d.message.size();
  g.from = j.from;
  if (plain.empty()) return;  // a keepalive
  g.data = true;
  // The packet's own length drops the padding; its source must be one
  // the peer may use.
  const auto inner = innerPacket(plain);
  if (!inner) return;
  if (allowed.lookup(inner->source) != g.entry->peer) return;
  writes.push_back(plain.first(inner->length));
}

}  // namespace wireguard
