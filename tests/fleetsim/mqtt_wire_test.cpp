// The simulator's MQTT packets: the remaining-length field at its boundaries, packets cut from a stream that
// arrives in pieces, malformed or oversized lengths refused, and publications read back with their parts.
#include "mqtt_wire.h"

#include <gtest/gtest.h>

namespace fleetsim {
namespace {

TEST(MqttWireTest, PacketsOfEveryLengthClassAreCutWhole) {
  struct Case {
    size_t payload;
    size_t lengthBytes;
  };
  // The body is the topic field (2 + 1 bytes) and the payload; the lengths cross each length-field boundary.
  const Case cases[] = {{0, 1}, {124, 1}, {125, 2}, {16380, 2}, {16381, 3}, {2097148, 3}, {2097149, 4}};
  for (const auto& c : cases) {
    const std::string payload(c.payload, 'p');
    const std::string wire = EncodePublish("t", payload, 0, 0);
    ASSERT_EQ(wire.size(), 1 + c.lengthBytes + 3 + c.payload) << c.payload;
    bool bad = true;
    const std::string stream = wire + "trailing";
    const auto p = NextPacket(stream, bad, 4u << 20);
    ASSERT_TRUE(p) << c.payload;
    EXPECT_FALSE(bad);
    EXPECT_EQ(p->wireSize, wire.size());
    const auto pub = ParsePublish(*p);
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->topic, "t");
    EXPECT_EQ(pub->payload.size(), c.payload);
  }
}

TEST(MqttWireTest, APacketArrivingInPiecesIsCutOnlyWhenComplete) {
  const std::string wire = EncodePublish("telvo/quorvex/x/msg", std::string(300, 'a'), 1, 77);
  std::string stream;
  for (size_t i = 0; i < wire.size(); ++i) {
    stream.push_back(wire[i]);
    bool bad = false;
    const auto p = NextPacket(stream, bad);
    EXPECT_FALSE(bad);
    EXPECT_EQ(p.has_value(), i + 1 == wire.size()) << "after " << i + 1 << " bytes";
  }
  bool bad = false;
  const auto pub = ParsePublish(*NextPacket(stream, bad));
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->qos, 1);
  EXPECT_EQ(pub->packetId, 77);
  EXPECT_EQ(pub->payload, std::string(300, 'a'));
}

TEST(MqttWireTest, MalformedAndOversizedLengthsAreRefused) {
  bool bad = false;
  // Five length bytes, each announcing more.
  EXPECT_FALSE(NextPacket(std::string("\x30\xff\xff\xff\xff\x01", 6), bad));
  EXPECT_TRUE(bad);
  // A length beyond what the reader accepts is refused before its body arrives.
  const std::string big = EncodePublish("t", std::string(5000, 'x'), 0, 0);
  EXPECT_FALSE(NextPacket(big.substr(0, 4), bad, 4096));
  EXPECT_TRUE(bad);
  // A publication whose topic length runs past its body.
  const std::string shortBody("\x30\x03\x00\x09x", 5);
  const auto p = NextPacket(shortBody, bad);
  ASSERT_TRUE(p);
  EXPECT_FALSE(ParsePublish(*p));
}

TEST(MqttWireTest, ConnectCarriesTheWillAndTheCredentialsFlags) {
  ConnectSpec c;
  c.clientId = "site_1-ctl_ab";
  c.willTopic = "telvo/quorvex/lwt";
  c.willPayload = "offline#ab";
  c.username = "u";
  c.password = "p";
  const std::string wire = EncodeConnect(c);
  bool bad = false;
  const auto p = NextPacket(wire, bad);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type(), static_cast<int>(PacketType::Connect));
  // Protocol name, level 4, flags: user, password, will (QoS 0, not retained), clean session.
  EXPECT_EQ(p->body.substr(0, 7), std::string("\x00\x04MQTT\x04", 7));
  EXPECT_EQ(static_cast<uint8_t>(p->body[7]), 0xc6);
  EXPECT_NE(p->body.find("offline#ab"), std::string_view::npos);
  c.willTopic.clear();
  c.username.clear();
  EXPECT_EQ(static_cast<uint8_t>(NextPacket(EncodeConnect(c), bad)->body[7]), 0x02);
}

}  // namespace
}  // namespace fleetsim
