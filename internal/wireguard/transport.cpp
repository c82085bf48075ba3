#include "wireguard/transport.h"

#include <cstring>
#include <string>

#include "wireguard/protocol.h"

namespace wireguard {

base::Result<Keypair> Keypair::fromSession(const SessionKeys& keys) {
  Keypair kp;
  if (!kp.send_.setKey(keys.sendKey.span()) || !kp.receive_.setKey(keys.receiveKey.span())) {
    return base::fail("transport keys: cryptographic library failure");
  }
  kp.localIndex_ = keys.localIndex;
  kp.remoteIndex_ = keys.remoteIndex;
  kp.initiator_ = keys.initiator;
  return kp;
}

std::size_t Keypair::sealedSize(std::size_t plaintextLen, std::size_t mtu) {
  return kTransportHeaderSize + paddedLength(plaintextLen, mtu) + kTagSize;
}

base::Result<std::size_t> Keypair::seal(std::uint64_t counter, std::span<const std::uint8_t> plaintext,
                                        std::size_t mtu, std::span<std::uint8_t> out) const {
  if (counter >= kRejectAfterMessages) return base::fail("transport: send counter exhausted");
  const std::size_t padded = paddedLength(plaintext.size(), mtu);
  const std::size_t total = kTransportHeaderSize + padded + kTagSize;
  if (out.size() < total) return base::fail("transport: output buffer too small");
  std::uint8_t* body = out.data() + kTransportHeaderSize;
  // A keepalive has no payload and may come as an empty span with no data.
  if (!plaintext.empty() && plaintext.data() != body) std::memmove(body, plaintext.data(), plaintext.size());
  std::memset(body + plaintext.size(), 0, padded - plaintext.size());
  encodeTransportHeader(out.first<kTransportHeaderSize>(), {remoteIndex_, counter});
  if (!send_.seal(counter, {body, padded}, {}, out.subspan(kTransportHeaderSize, padded + kTagSize))) {
    return base::fail("transport: cryptographic library failure");
  }
  return total;
}

base::Result<std::span<std::uint8_t>> Keypair::decrypt(std::span<std::uint8_t> message,
                                                      std::uint64_t& counter) const {
  auto header = parseTransportHeader(message);
  if (!header) return std::unexpected(header.error());
  if (header->receiver != localIndex_) return base::fail("transport: for another session");
  if (header->counter >= kRejectAfterMessages) return base::fail("transport: counter beyond the limit");
  auto sealed = message.subspan(kTransportHeaderSize);
  auto plain = sealed.first(sealed.size() - kTagSize);
  if (!receive_.open(header->counter, sealed, {}, plain)) return base::fail("transport: does not authenticate");
  counter = header->counter;
  return plain;
}

base::Result<std::span<std::uint8_t>> Keypair::open(std::span<std::uint8_t> message) {
  std::uint64_t counter = 0;
  auto plain = decrypt(message, counter);
  if (!plain) return plain;
  if (!accept(counter)) return base::fail("transport: counter " + std::to_string(counter) + " replayed or too old");
  return plain;
}

}  // namespace wireguard
