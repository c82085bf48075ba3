#include "wireguard/uapi.h"

#include <charconv>

#include "base/secure.h"
#include "wireguard/device.h"

namespace wireguard {

namespace {

UapiError invalid(std::string text) { return UapiError{kErrnoInvalid, std::move(text)}; }

template <class T>
bool parseDecimal(std::string_view s, T max, T& out) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > static_cast<std::uint64_t>(max)) return false;
  out = static_cast<T>(v);
  return true;
}

UapiResult<base::AddrPort> parseEndpoint(std::string_view v) {
  auto hp = base::splitHostPort(v);
  if (!hp) return std::unexpected(invalid("endpoint " + std::string(v) + ": " + hp.error().text));
  // An IPv6 address must come in brackets, so a bare one is refused here.
  const bool bracketed = !v.empty() && v.front() == '[';
  auto addr = base::IPAddr::parse(hp->host);
  if (!addr) return std::unexpected(invalid("endpoint " + std::string(v) + ": " + addr.error().text));
  if (addr->is6() != bracketed) return std::unexpected(invalid("endpoint " + std::string(v) + ": malformed"));
  std::uint16_t port = 0;
  if (!parseDecimal<std::uint16_t>(hp->port, 65535, port)) {
    return std::unexpected(invalid("endpoint " + std::string(v) + ": invalid port"));
  }
  return base::AddrPort{*addr, port};
}

}  // namespace

bool parseHexKey(std::string_view text, std::span<std::uint8_t, kKeySize> out) {
  if (text.size() != 2 * kKeySize) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int bad = 0;
  for (std::size_t i = 0; i < kKeySize; ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    bad |= (hi | lo) & 0x100;  // -1 has that bit set
    out[i] = static_cast<std::uint8_t>((hi & 0xf) << 4 | (lo & 0xf));
  }
  if (bad) base::secureZero(out.data(), out.size());
  return bad == 0;
}

UapiResult<ConfigChange> parseSet(std::string_view text) {
  ConfigChange change;
  PeerChange* peer = nullptr;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::unexpected(invalid("line without '=': " + std::string(line.substr(0, 32))));
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);

    if (key == "public_key") {
      PeerChange p;
      if (!parseHexKey(value, p.publicKey)) return std::unexpected(invalid("invalid public_key"));
      change.peers.push_back(std::move(p));
      peer = &change.peers.back();
      continue;
    }
    if (peer == nullptr) {
      // Device keys, allowed only before the first peer.
      if (key == "private_key") {
        Key k;
        if (!parseHexKey(value, k.span())) return std::unexpected(invalid("invalid private_key"));
        change.privateKey = k;
      } else if (key == "listen_port") {
        std::uint16_t port = 0;
        if (!parseDecimal<std::uint16_t>(value, 65535, port)) return std::unexpected(invalid("invalid listen_port"));
        change.listenPort = port;
      } else if (key == "fwmark") {
        std::uint32_t mark = 0;
        if (!parseDecimal<std::uint32_t>(value, 0xffffffffu, mark)) return std::unexpected(invalid("invalid fwmark"));
        change.fwmark = mark;
      } else if (key == "replace_peers") {
        if (value != "true") return std::unexpected(invalid("invalid replace_peers"));
        change.replacePeers = true;
      } else {
        return std::unexpected(invalid("invalid device key " + std::string(key.substr(0, 40))));
      }
      continue;
    }
    if (key == "remove") {
      if (value != "true") return std::unexpected(invalid("invalid remove"));
      peer->remove = true;
    } else if (key == "update_only") {
      if (value != "true") return std::unexpected(invalid("invalid update_only"));
      peer->updateOnly = true;
    } else if (key == "preshared_key") {
      Key k;
      if (!parseHexKey(value, k.span())) return std::unexpected(invalid("invalid preshared_key"));
      peer->presharedKey = k;
    } else if (key == "endpoint") {
      auto ep = parseEndpoint(value);
      if (!ep) return std::unexpected(ep.error());
      peer->endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      std::uint16_t secs = 0;
      if (!parseDecimal<std::uint16_t>(value, 65535, secs)) {
        return std::unexpected(invalid("invalid persistent_keepalive_interval"));
      }
      peer->keepalive = secs;
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return std::unexpected(invalid("invalid replace_allowed_ips"));
      peer->replaceAllowedIPs = true;
    } else if (key == "allowed_ip") {
      auto prefix = base::IPPrefix::parse(value);
      if (!prefix || !prefix->valid()) return std::unexpected(invalid("invalid allowed_ip " + std::string(value)));
      peer->allowedIPs.push_back(*prefix);
    } else if (key == "protocol_version") {
      if (value != "1") return std::unexpected(invalid("unsupported protocol_version " + std::string(value.substr(0, 20))));
    } else {
      return std::unexpected(invalid("invalid peer key " + std::string(key.substr(0, 40))));
    }
  }
  return change;
}

base::SecretString serveRequest(Device& dev, std::string_view request) {
  std::size_t nl = request.find('\n');
  std::string_view first = request.substr(0, nl);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : request.substr(nl + 1);
  if (first == "get=1") {
    auto text = dev.IpcGet();
    std::string out;
    out.reserve(text.str().size() + 16);
    out.append(text.str()).append("errno=0\n\n");
    return base::SecretString(std::move(out));
  }
  if (first == "set=1") {
    auto r = dev.IpcSet(rest);
    return base::SecretString("errno=" + std::to_string(r ? 0 : -r.error().code) + "\n\n");
  }
  return base::SecretString("errno=" + std::to_string(-kErrnoInvalid) + "\n\n");
}

}  // namespace wireguard
