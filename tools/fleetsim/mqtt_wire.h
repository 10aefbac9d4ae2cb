// The MQTT 3.1.1 packets fleetsim speaks, written and read by hand: a simulated site needs only CONNECT (with a
// last will), SUBSCRIBE, PUBLISH at QoS 0 and 1, PUBACK, PINGREQ and DISCONNECT, and the traffic tap only the
// fixed header of every packet. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fleetsim {

enum class PacketType : uint8_t {
  Connect = 1,
  Connack = 2,
  Publish = 3,
  Puback = 4,
  Pubrec = 5,
  Pubrel = 6,
  Pubcomp = 7,
  Subscribe = 8,
  Suback = 9,
  Unsubscribe = 10,
  Unsuback = 11,
  Pingreq = 12,
  Pingresp = 13,
  Disconnect = 14,
};
const char* PacketTypeName(int type);

struct ConnectSpec {
  std::string clientId;
  uint16_t keepAliveSeconds = 30;
  bool cleanSession = true;
  std::string username;   // none when empty
  std::string password;   // none when empty
  std::string willTopic;  // no will when empty
  std::string willPayload;
  int willQos = 0;
  bool willRetain = false;
};

std::string EncodeConnect(const ConnectSpec& c);
std::string EncodeSubscribe(uint16_t packetId, const std::vector<std::pair<std::string, int>>& topics);
std::string EncodePublish(std::string_view topic, std::string_view payload, int qos, uint16_t packetId,
                          bool retain = false);
std::string EncodePuback(uint16_t packetId);
std::string EncodePingreq();
std::string EncodeDisconnect();

// One whole packet: the first byte (type and flags) and the body after the remaining-length field.
struct Packet {
  uint8_t header = 0;
  std::string_view body;
  size_t wireSize = 0;  // header byte + length field + body
  int type() const { return header >> 4; }
  int flags() const { return header & 0x0f; }
};

// Cuts the next whole packet from the front of `buffer`. Returns nothing while the packet is incomplete;
// `error` is set (and nothing returned) when the length field is malformed (more than four bytes) or announces
// more than `maxBody` bytes.
std::optional<Packet> NextPacket(std::string_view buffer, bool& error, size_t maxBody = 16u << 20);

struct PublishView {
  std::string_view topic;
  std::string_view payload;
  int qos = 0;
  uint16_t packetId = 0;
};
// The parts of a PUBLISH packet; nothing when the body is too short for what its header announces.
std::optional<PublishView> ParsePublish(const Packet& p);

// CONNACK return code (0 accepted), or -1 for a malformed CONNACK.
int ConnackCode(const Packet& p);
// The packet id of a SUBACK, PUBACK or UNSUBACK, or -1.
int PacketId(const Packet& p);

}  // namespace fleetsim
