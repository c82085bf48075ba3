#include "wireguard/keypair.h"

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

base::Result<std::span<std::uint8_t>> Keypair::frame(std::uint64_t counter, std::span<const std::uint8_t> plaintext,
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
  return std::span<std::uint8_t>(body, padded);
}

base::Result<std::size_t> Keypair::seal(std::uint64_t counter, std::span<const std::uint8_t> plaintext,
                                        std::size_t mtu, std::span<std::uint8_t> out) const {
  auto body = frame(counter, plaintext, mtu, out);
  if (!body) return std::unexpected(body.error());
  if (!send_.seal(counter, *body, {}, {body->data(), body->size() + kTagSize})) {
    return base::fail("transport: cryptographic library failure");
  }
  return kTransportHeaderSize + body->size() + kTagSize;
}

void Keypair::sealTwo(Sealing& a, Sealing& b, std::size_t mtu) const {
  auto bodyA = frame(a.counter, a.plaintext, mtu, a.out);
  auto bodyB = frame(b.counter, b.plaintext, mtu, b.out);
  const auto message = [](std::uint64_t counter, std::span<std::uint8_t> body) {
    return crypto::Aead::Message{counter, body, {body.data(), body.size() + kTagSize}};
  };
  bool ok[2] = {false, false};
  if (bodyA && bodyB) {
    send_.sealTwo(message(a.counter, *bodyA), message(b.counter, *bodyB), ok);
  } else if (bodyA) {
    ok[0] = send_.seal(a.counter, *bodyA, {}, {bodyA->data(), bodyA->size() + kTagSize});
  } else if (bodyB) {
    ok[1] = send_.seal(b.counter, *bodyB, {}, {bodyB->data(), bodyB->size() + kTagSize});
  }
  a.sealed = ok[0] ? kTransportHeaderSize + bodyA->size() + kTagSize : 0;
  b.sealed = ok[1] ? kTransportHeaderSize + bodyB->size() + kTagSize : 0;
}

base::Result<std::uint64_t> Keypair::checkHeader(std::span<const std::uint8_t> message) const {
  auto header = parseTransportHeader(message);
  if (!header) return std::unexpected(header.error());
  if (header->receiver != localIndex_) return base::fail("transport: for another session");
  if (header->counter >= kRejectAfterMessages) return base::fail("transport: counter beyond the limit");
  return header->counter;
}

base::Result<std::span<std::uint8_t>> Keypair::decrypt(std::span<std::uint8_t> message,
                                                      std::uint64_t& counter) const {
  auto checked = checkHeader(message);
  if (!checked) return std::unexpected(checked.error());
  auto sealed = message.subspan(kTransportHeaderSize);
  auto plain = sealed.first(sealed.size() - kTagSize);
  if (!receive_.open(*checked, sealed, {}, plain)) return base::fail("transport: does not authenticate");
  counter = *checked;
  return plain;
}

void Keypair::decryptTwo(Decrypting& a, Decrypting& b) const {
  auto ca = checkHeader(a.message);
  auto cb = checkHeader(b.message);
  if (!ca || !cb) {
    decrypt(a);
    decrypt(b);
    return;
  }
  const auto message = [](std::uint64_t counter, std::span<std::uint8_t> m) {
    auto sealed = m.subspan(kTransportHeaderSize);
    return crypto::Aead::Message{counter, sealed, sealed.first(sealed.size() - kTagSize)};
  };
  const auto ma = message(*ca, a.message), mb = message(*cb, b.message);
  bool ok[2];
  receive_.openTwo(ma, mb, ok);
  a.ok = ok[0];
  b.ok = ok[1];
  a.counter = *ca;
  b.counter = *cb;
  a.plain = a.ok ? ma.out : std::span<std::uint8_t>{};
  b.plain = b.ok ? mb.out : std::span<std::uint8_t>{};
}

void Keypair::seal(Sealing& s, std::size_t mtu) const {
  auto r = seal(s.counter, s.plaintext, mtu, s.out);
  s.sealed = r ? *r : 0;
}

void Keypair::decrypt(Decrypting& d) const {
  auto r = decrypt(d.message, d.counter);
  d.ok = r.has_value();
  if (r) d.plain = *r;
}

base::Result<std::span<std::uint8_t>> Keypair::open(std::span<std::uint8_t> message) {
  std::uint64_t counter = 0;
  auto plain = decrypt(message, counter);
  if (!plain) return plain;
  if (!accept(counter)) return base::fail("transport: counter " + std::to_string(counter) + " replayed or too old");
  return plain;
}

}  // namespace wireguard
