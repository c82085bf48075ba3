// The WireGuard device: peers, sessions and timers over a TUN device and a
// UDP bind, configured with the configuration protocol text.
//
// Threads: one reads the TUN device for the device's whole life (packets
// read while the device is down are dropped); while up, one per UDP
// socket receives, one works through handshake messages (whose queue
// length tells whether the device is under load; a receiver handles the
// occasional message itself when nothing waits, which saves a thread
// wake-up per handshake), and one runs the timers against the device's
// clock.
//
// The packet paths work in batches: the TUN reader seals a run of packets
// for one peer under one hold of the session's send lock and hands the
// datagrams to the bind together; a receiver opens what one call of the
// bind returned and hands the packets to the TUN device together.
//
// The implementation, by concern, and its lock order: device_impl.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/secure.h"
#include "tun/tun.h"
#include "wireguard/bind.h"
#include "wireguard/clock.h"
#include "wireguard/logger.h"
#include "wireguard/uapi.h"

namespace wireguard {

struct DeviceOptions {
  // The clock of every timer; null means the system clocks. Must outlive
  // the device.
  const Clock* clock = nullptr;
  // How often, in real time, the timer thread looks at the clock.
  std::chrono::milliseconds timerTick{50};
  // Queued handshake messages from which the device counts as under load
  // (it then asks for cookies and limits handshakes per source address);
  // 0 means always under load. The queue holds at most handshakeQueueMax.
  std::size_t handshakeLoadThreshold = 128;
  std::size_t handshakeQueueMax = 4096;
  // Whether a receiver may handle the occasional handshake message itself
  // instead of waking the worker. Off for a test that must see every
  // handshake message go through the worker, in order.
  bool handshakesOnReceivers = true;
  // Threads that help seal and open the packets of a batch (the TUN
  // reader and the UDP receivers do the rest, in order); unset means
  // CryptoWorkers::DefaultHelpers(). 0: all on those threads.
  std::optional<std::size_t> cryptoHelpers;
  // Called by the timer thread (which runs while the device is up) after
  // each look at the clock, with the time it acted on, so that a test
  // moving a manual clock can wait until the timers have seen a moment.
  // Must not call into the device.
  std::function<void(MonoTime)> afterTimerPass;
};

class Device {
 public:
  // The device takes the TUN device and the bind; it starts down, with no
  // key and no peers.
  static base::Result<std::unique_ptr<Device>> Create(std::unique_ptr<tun::Device> tun,
                                                      std::unique_ptr<Bind> bind, Logger logger,
                                                      DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a set text of the configuration protocol whole, or nothing of
  // it (the error carries the errno to report). The text is not kept.
  UapiResult<void> IpcSet(std::string_view text);
  // The same with a plain error.
  base::Result<void> Set(std::string_view text);
  // The get answer without its final "errno=0" line.
  base::SecretString IpcGet();

  // Opens the bind on the configured port (or one the system picks) and
  // starts the peers. A failed Up leaves the device down with nothing open.
  base::Result<void> Up();
  // Stops every peer (sessions and queued packets dropped, keys wiped) and
  // closes the bind: no packet enters or leaves until Up. The
  // configuration stays.
  base::Result<void> Down();
  // Down, then closes the TUN device and wipes the configuration. Safe to
  // call twice; nothing else works afterwards.
  void Close();
  // The port the bind listens on while up; the configured port otherwise.
  base::Result<int> ListenPort() const;
  bool IsUp() const;

  // What the peers have done lately, for whoever watches the tunnel's
  // health: the newest completed handshake and authenticated packet
  // received (wall clock; empty when none), bytes each way, and whether
  // traffic waits for a session (a handshake attempt under way, or
  // packets queued for one).
  struct Activity {
    std::optional<WallTime> lastHandshake;
    std::optional<WallTime> lastReceived;
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
    bool waiting = false;
  };
  Activity activity() const;

  struct Impl;

 private:
  explicit Device(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wireguard
