// The device's life cycle (up, down, close) and its public calls; the
// packet paths, handshakes, timers and configuration are in the files
// device_impl.h lists.
#include "wireguard/device.h"

#include <string>

#include "wireguard/device_impl.h"
#include "wireguard/timers.h"

namespace wireguard {

// The index leaves the table before the peer forgets it, as the table entry is found by that
// value. Harmless when no handshake is in progress.
void Device::Impl::dropHandshake(Peer& p) {
  if (p.handshakeIndex) indices.drop(*p.handshakeIndex);
  p.handshakeIndex.reset();
  p.hs.clear();
}

void Device::Impl::zeroKeys(Peer& p) {
  p.sessions.clear();
  dropHandshake(p);
}

void Device::Impl::resetPeer(Peer& p) {
  zeroKeys(p);
  clearStaged(p);
  timersStop(p);
}

// Up calls this with lifeMu held. The bind opens first, so a failure there returns before any
// thread or flag has changed.
base::Result<void> Device::Impl::startUp() {
  std::uint16_t port;
  {
    // The port is copied so that configMu is not held while the bind opens.
    std::shared_lock cfg(configMu);
    port = listenPort;
  }
  auto opened = bind->Open(port);
  if (!opened) return std::unexpected(opened.error());
  boundPort = *opened;
  {
    std::lock_guard lk(hsMu);
    // A previous stopThreads leaves both stop flags set; they must be cleared before new threads
    // can look at them.
    hsStop = false;
    hsQueue.clear();
    lastHandledHere.reset();
  }
  {
    std::lock_guard lk(timerMu);
    timerStop = false;
  }
  lastUnderLoad = 0;
  // Set before the threads exist, so none of them can start out seeing the device as down.
  up = true;
  try {
    // The index is captured by value because the loop variable changes while the thread runs.
    for (std::size_t i = 0; i < bind->Receivers(); ++i) receivers.emplace_back([this, i] { receiveLoop(i); });
    handshakeWorker = std::thread([this] { handshakeLoop(); });
    timerThread = std::thread([this] { timerLoop(); });
  } catch (const std::exception& e) {
    // Some threads may already be running here. stopThreads joins those and skips the ones that
    // were never created.
    up = false;
    stopThreads();
    return base::fail(std::string("device: cannot start threads: ") + e.what());
  }
  std::shared_lock cfg(configMu);
  // Peers with a persistent keepalive get one at once instead of after a first interval.
  for (Peer* p : peerOrder) {
    std::lock_guard lk(p->mu);
    if (p->keepaliveInterval > 0) sendKeepalive(*p, now());
  }
  return {};
}

// Must be called without configMu or a peer's lock, which the threads being joined may be waiting
// for. Receivers end first, so none can queue another handshake message after the queue is
// cleared.
void Device::Impl::stopThreads() {
  bind->Close();
  for (auto& t : receivers) {
    if (t.joinable()) t.join();
  }
  receivers.clear();
  {
    std::lock_guard lk(hsMu);
    // Changing the flag under the mutex keeps the worker from missing the wake-up between testing
    // it and going to sleep.
    hsStop = true;
    hsQueue.clear();
  }
  hsCv.notify_all();
  if (handshakeWorker.joinable()) handshakeWorker.join();
  {
    std::lock_guard lk(timerMu);
    timerStop = true;
  }
  timerCv.notify_all();
  if (timerThread.joinable()) timerThread.join();
  ephemerals.clear();
}

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Device::~Device() { Close(); }

base::Result<std::unique_ptr<Device>> Device::Create(std::unique_ptr<tun::Device> tun, std::unique_ptr<Bind> bind,
                                                     Logger logger, DeviceOptions options) {
  if (!tun) return base::fail("device: no TUN device");
  if (!bind) {
    // The TUN device already belongs to this function, so a failed Create closes it too.
    tun->Close();
    return base::fail("device: no UDP bind");
  }
  auto impl = std::make_unique<Impl>(std::move(tun), std::move(bind), std::move(logger), options);
  // The Impl stays at the same heap address when its unique_ptr moves into the Device, so the
  // reader's pointer remains valid.
  Impl* raw = impl.get();
  try {
    impl->tunReader = std::thread([raw] { raw->tunLoop(); });
  } catch (const std::exception& e) {
    impl->tun->Close();
    return base::fail(std::string("device: cannot start threads: ") + e.what());
  }
  return std::unique_ptr<Device>(new Device(std::move(impl)));
}

UapiResult<void> Device::IpcSet(std::string_view text) {
  // Parsing needs no device state and runs before the lock, so malformed text never waits for
  // lifeMu or reaches apply.
  auto change = parseSet(text);
  if (!change) {
    if (impl_->log.verbose()) impl_->log.info("configuration refused: " + change.error().text);
    return std::unexpected(change.error());
  }
  std::lock_guard life(impl_->lifeMu);
  auto r = impl_->apply(*change);
  if (!r) impl_->log.error("configuration refused: " + r.error().text);
  return r;
}

base::Result<void> Device::Set(std::string_view text) {
  auto r = IpcSet(text);
  if (!r) return base::fail(r.error().text);
  return {};
}

base::SecretString Device::IpcGet() { return impl_->get(); }

base::Result<void> Device::Up() {
  std::lock_guard life(impl_->lifeMu);
  if (impl_->closed) return base::fail("device is closed");
  // Up on a running device succeeds without reopening the bind.
  if (impl_->up.load()) return {};
  return impl_->startUp();
}

base::Result<void> Device::Down() {
  std::lock_guard life(impl_->lifeMu);
  if (!impl_->up.load()) return {};
  impl_->up = false;
  // The threads are joined before configMu is taken exclusively; the packet paths share that lock,
  // and holding it here could deadlock the joins.
  impl_->stopThreads();
  std::unique_lock cfg(impl_->configMu);
  for (Peer* p : impl_->peerOrder) {
    std::lock_guard lk(p->mu);
    impl_->resetPeer(*p);
  }
  return {};
}

void Device::Close() {
  if (!impl_) return;
  (void)Down();
  std::lock_guard life(impl_->lifeMu);
  // A second Close, such as the destructor's after an explicit one, ends here.
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->tunClosed = true;
  impl_->tun->Close();
  if (impl_->tunReader.joinable()) impl_->tunReader.join();
  std::unique_lock cfg(impl_->configMu);
  for (Peer* p : impl_->peerOrder) {
    std::lock_guard lk(p->mu);
    impl_->resetPeer(*p);
  }
  impl_->allowed.clear();
  // peerOrder holds raw pointers to the peers that the map owns, so it is emptied before the map
  // destroys them.
  impl_->peerOrder.clear();
  impl_->peers.clear();
  impl_->identity = LocalIdentity();
  impl_->checker.reset();
}

base::Result<int> Device::ListenPort() const {
  std::lock_guard life(impl_->lifeMu);
  if (impl_->closed) return base::fail("device is closed");
  if (impl_->up.load()) return static_cast<int>(impl_->boundPort);
  std::shared_lock cfg(impl_->configMu);
  return static_cast<int>(impl_->listenPort);
}

bool Device::IsUp() const { return impl_->up.load(); }

Device::Activity Device::activity() const {
  Activity a;
  std::shared_lock cfg(impl_->configMu);
  // Both clocks are read once, so every peer is converted from the same pair. With the monotonic
  // clock at 500 s, a packet received at 470 s is reported as the wall time minus 30 s.
  const MonoTime mono = impl_->now();
  const WallTime wall = impl_->clock->wallNow();
  for (Peer* p : impl_->peerOrder) {
    std::lock_guard lk(p->mu);
    if (p->lastHandshake && (!a.lastHandshake || *p->lastHandshake > *a.lastHandshake)) {
      a.lastHandshake = p->lastHandshake;
    }
    if (p->lastReceived) {
      // Received times are kept on the monotonic clock; the report speaks
      // wall time, as the handshake's does.
      const WallTime at =
          wall - std::chrono::duration_cast<WallTime::duration>(mono - *p->lastReceived);
      if (!a.lastReceived || at > *a.lastReceived) a.lastReceived = at;
    }
    a.rxBytes += p->rxBytes;
    a.txBytes += p->txBytes;
    // One peer with an attempt under way or a staged packet is enough; later peers never reset it.
    if (p->timers.attemptsStarted || !p->staged.empty()) a.waiting = true;
  }
  return a;
}

}  // namespace wireguard
