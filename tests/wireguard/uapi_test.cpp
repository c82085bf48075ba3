// The configuration protocol text: what a set accepts and refuses (with
// its errno), that a refused text changes nothing, and the get answer.
#include <gtest/gtest.h>

#include "wireguard/device.h"
#include "support/wireguard_net.h"
#include "wireguard/uapi.h"

namespace wireguard {
namespace {

using namespace wgtest;

const std::string kPub1 = std::string(63, '1') + "a";
const std::string kPub2 = std::string(64, 'b');

TEST(ParseSet, RefusesWhatItDoesNotAccept) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no equals sign", "listen_port\n"},
      {"unknown device key", "listen_prot=1\n"},
      {"unknown peer key", "public_key=" + kPub1 + "\nendpoints=1.2.3.4:5\n"},
      {"peer key before any peer", "endpoint=1.2.3.4:5\n"},
      {"private key too short", "private_key=" + std::string(62, 'a') + "\n"},
      {"private key not hex", "private_key=" + std::string(63, 'a') + "g\n"},
      {"public key too long", "public_key=" + kPub1 + "0\n"},
      {"listen port too big", "listen_port=65536\n"},
      {"listen port signed", "listen_port=+5\n"},
      {"listen port empty", "listen_port=\n"},
      {"fwmark not a number", "fwmark=0x10\n"},
      {"replace_peers false", "replace_peers=false\n"},
      {"remove not true", "public_key=" + kPub1 + "\nremove=1\n"},
      {"update_only not true", "public_key=" + kPub1 + "\nupdate_only=yes\n"},
      {"endpoint without port", "public_key=" + kPub1 + "\nendpoint=1.2.3.4\n"},
      {"endpoint port too big", "public_key=" + kPub1 + "\nendpoint=1.2.3.4:70000\n"},
      {"endpoint host name", "public_key=" + kPub1 + "\nendpoint=example.com:51820\n"},
      {"IPv6 endpoint without brackets", "public_key=" + kPub1 + "\nendpoint=::1:51820\n"},
      {"IPv4 endpoint in brackets", "public_key=" + kPub1 + "\nendpoint=[1.2.3.4]:51820\n"},
      {"keepalive too big", "public_key=" + kPub1 + "\npersistent_keepalive_interval=65536\n"},
      {"allowed ip without length", "public_key=" + kPub1 + "\nallowed_ip=10.0.0.1\n"},
      {"allowed ip length too big", "public_key=" + kPub1 + "\nallowed_ip=10.0.0.0/33\n"},
      {"allowed ip v6 length too big", "public_key=" + kPub1 + "\nallowed_ip=fd00::/129\n"},
      {"protocol version 2", "public_key=" + kPub1 + "\nprotocol_version=2\n"},
      {"preshared key short", "public_key=" + kPub1 + "\npreshared_key=00\n"},
      {"replace_allowed_ips false", "public_key=" + kPub1 + "\nreplace_allowed_ips=false\n"},
  };
  for (const auto& c : cases) {
    auto r = parseSet(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, kErrnoInvalid) << c.name;
  }
}

TEST(ParseSet, ReadsEveryKey) {
  auto r = parseSet("private_key=" + std::string(64, 'A') + "\nlisten_port=51820\nfwmark=0\nreplace_peers=true\n" +
                    "public_key=" + kPub1 + "\nupdate_only=true\npreshared_key=" + std::string(64, '0') +
                    "\nendpoint=[fe80::1%2]:7\npersistent_keepalive_interval=0\nreplace_allowed_ips=true\n" +
                    "allowed_ip=10.1.2.3/24\nallowed_ip=::/0\nprotocol_version=1\n" + "public_key=" + kPub2 +
                    "\nremove=true\n");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r->privateKey)[0], 0xaa);
  EXPECT_EQ(*r->listenPort, 51820);
  EXPECT_EQ(*r->fwmark, 0u);
  EXPECT_TRUE(r->replacePeers);
  ASSERT_EQ(r->peers.size(), 2u);
  const auto& p = r->peers[0];
  EXPECT_TRUE(p.updateOnly);
  EXPECT_TRUE(p.presharedKey->isZero());
  EXPECT_EQ(p.endpoint->toString(), "[fe80::1%2]:7");
  EXPECT_EQ(*p.keepalive, 0);
  EXPECT_TRUE(p.replaceAllowedIPs);
  ASSERT_EQ(p.allowedIPs.size(), 2u);
  EXPECT_TRUE(r->peers[1].remove);
}

class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    bind->net = std::make_shared<MemNet>();
    bind->addr = base::IPAddr::parse("10.0.0.1").value();
    DeviceOptions opts;
    opts.clock = &clock;
    auto d = Device::Create(std::make_unique<MemTun>(tun), std::make_unique<MemBind>(bind), Logger(), opts);
    ASSERT_TRUE(d);
    dev = std::move(*d);
  }
  std::string get() { return std::string(dev->IpcGet().view()); }

  ManualClock clock;
  std::shared_ptr<TunSide> tun = std::make_shared<TunSide>();
  std::shared_ptr<BindSide> bind = std::make_shared<BindSide>();
  std::unique_ptr<Device> dev;
  KeyPair self = newKeyPair();
};

TEST_F(Config, GetAnswersInTheProtocolFormat) {
  const std::string psk(64, '3');
  ASSERT_TRUE(dev->Set("private_key=" + self.privHex() + "\nlisten_port=51820\npublic_key=" + kPub1 +
                       "\npreshared_key=" + psk + "\nendpoint=[fd00::1]:51821\npersistent_keepalive_interval=25\n" +
                       "allowed_ip=10.9.0.7/16\nallowed_ip=fd00:1::/64\npublic_key=" + kPub2 +
                       "\nendpoint=192.0.2.1:9\n"));
  EXPECT_EQ(get(), "private_key=" + self.privHex() +
                       "\n"
                       "listen_port=51820\n"
                       "public_key=" + kPub1 + "\npreshared_key=" + psk +
                       "\n"
                       "protocol_version=1\n"
                       "endpoint=[fd00::1]:51821\n"
                       "last_handshake_time_sec=0\n"
                       "last_handshake_time_nsec=0\n"
                       "tx_bytes=0\n"
                       "rx_bytes=0\n"
                       "persistent_keepalive_interval=25\n"
                       "allowed_ip=10.9.0.0/16\n"
                       "allowed_ip=fd00:1::/64\n"
                       "public_key=" + kPub2 +
                       "\n"
                       "protocol_version=1\n"
                       "endpoint=192.0.2.1:9\n"
                       "last_handshake_time_sec=0\n"
                       "last_handshake_time_nsec=0\n"
                       "tx_bytes=0\n"
                       "rx_bytes=0\n"
                       "persistent_keepalive_interval=0\n");
}

TEST_F(Config, ARefusedTextChangesNothing) {
  ASSERT_TRUE(dev->Set("private_key=" + self.privHex() + "\nlisten_port=1000\npublic_key=" + kPub1 +
                       "\nallowed_ip=10.0.0.0/8\n"));
  const std::string before = get();
  const std::vector<std::string> refused = {
      // Valid changes first, then one bad line.
      "listen_port=2000\nreplace_peers=true\npublic_key=" + kPub2 + "\nallowed_ip=10.1.0.0/16\nendpoint=x\n",
      "private_key=" + std::string(64, '0') + "\npublic_key=" + kPub1 + "\nremove=true\nbogus=1\n",
      "public_key=" + kPub1 + "\nreplace_allowed_ips=true\nallowed_ip=1.2.3.4/40\n",
  };
  for (const auto& text : refused) {
    auto r = dev->IpcSet(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code, kErrnoInvalid);
    EXPECT_EQ(get(), before) << text;
  }
}

TEST_F(Config, PeerOperations) {
  ASSERT_TRUE(dev->Set("private_key=" + self.privHex() + "\npublic_key=" + kPub1 +
                       "\nallowed_ip=10.0.0.0/24\nallowed_ip=10.0.1.0/24\n"));
  // update_only leaves unknown peers alone but changes known ones.
  ASSERT_TRUE(dev->Set("public_key=" + kPub2 + "\nupdate_only=true\nallowed_ip=10.2.0.0/16\npublic_key=" + kPub1 +
                       "\nupdate_only=true\npersistent_keepalive_interval=5\n"));
  std::string text = get();
  EXPECT_EQ(text.find(kPub2), std::string::npos);
  EXPECT_NE(text.find("persistent_keepalive_interval=5\n"), std::string::npos);
  // replace_allowed_ips drops the old prefixes first; a prefix moves
  // between peers.
  ASSERT_TRUE(dev->Set("public_key=" + kPub1 + "\nreplace_allowed_ips=true\nallowed_ip=10.3.0.0/16\npublic_key=" +
                       kPub2 + "\nallowed_ip=10.3.0.0/16\nallowed_ip=10.4.0.0/16\n"));
  text = get();
  EXPECT_EQ(text.find("10.0.0.0/24"), std::string::npos);
  EXPECT_EQ(text.find("allowed_ip=10.3.0.0/16"), text.rfind("allowed_ip=10.3.0.0/16"));
  EXPECT_GT(text.find("allowed_ip=10.3.0.0/16"), text.find(kPub2));
  // remove, then replace_peers.
  ASSERT_TRUE(dev->Set("public_key=" + kPub2 + "\nremove=true\n"));
  EXPECT_EQ(get().find(kPub2), std::string::npos);
  ASSERT_TRUE(dev->Set("replace_peers=true\npublic_key=" + kPub2 + "\n"));
  text = get();
  EXPECT_EQ(text.find(kPub1), std::string::npos);
  EXPECT_NE(text.find(kPub2), std::string::npos);
  // A peer with the device's own key is ignored; an all-zero private key
  // removes the key.
  ASSERT_TRUE(dev->Set("public_key=" + self.pubHex() + "\n"));
  EXPECT_EQ(get().find(self.pubHex()), std::string::npos);
  ASSERT_TRUE(dev->Set("private_key=" + std::string(64, '0') + "\n"));
  EXPECT_EQ(get().find("private_key="), std::string::npos);
  // An all-zero preshared key means none.
  ASSERT_TRUE(dev->Set("public_key=" + kPub2 + "\npreshared_key=" + std::string(64, '7') + "\n"));
  EXPECT_NE(get().find("preshared_key="), std::string::npos);
  ASSERT_TRUE(dev->Set("public_key=" + kPub2 + "\npreshared_key=" + std::string(64, '0') + "\n"));
  EXPECT_EQ(get().find("preshared_key="), std::string::npos);
}

TEST_F(Config, ServeRequestFramesAnswers) {
  struct Case {
    std::string request;
    std::string answerEnd;
  };
  const std::vector<Case> cases = {
      {"set=1\nlisten_port=4242\n\n", "errno=0\n\n"},
      {"get=1\n\n", "listen_port=4242\nerrno=0\n\n"},
      // wg(8) reads the errno negated.
      {"set=1\nlisten_port=nope\n\n", "errno=-22\n\n"},
      {"frobnicate=1\n\n", "errno=-22\n\n"},
  };
  for (const auto& c : cases) {
    auto answer = serveRequest(*dev, c.request);
    EXPECT_TRUE(answer.view().ends_with(c.answerEnd)) << c.request << " -> " << answer.str();
  }
  EXPECT_EQ(serveRequest(*dev, "get=1\n\n").str(), "listen_port=4242\nerrno=0\n\n");
}

}  // namespace
}  // namespace wireguard
