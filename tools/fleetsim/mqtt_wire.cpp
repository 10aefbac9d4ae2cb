// MQTT 3.1.1 packets: writing and cutting.
#include "mqtt_wire.h"

namespace fleetsim {
namespace {

// An encoder builds the body first and hands it to packet(), which puts the header byte and the
// length in front, since the length is known only when the body is finished. In the other
// direction NextPacket cuts one whole packet from the front of a byte stream, and ParsePublish,
// ConnackCode and PacketId read its body. A Packet and a PublishView are views into the caller's
// buffer, so that buffer must stay unchanged while they are in use.
void putLength(std::string& out, size_t n) {
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) {
      // The high bit says that another length byte follows: 321 is written as 0xc1 0x02, which is
      // 65 with the bit set and then 2.
      b |= 0x80;
    }
    out.push_back(static_cast<char>(b));
  } while (n > 0);
}

void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void putString(std::string& out, std::string_view s) {
  putU16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

std::string packet(uint8_t header, const std::string& body) {
  std::string out;
  out.reserve(body.size() + 5);
  out.push_back(static_cast<char>(header));
  putLength(out, body.size());
  out += body;
  return out;
}

// Big-endian, as putU16 writes it. The casts keep a byte of 0x80 or more from being sign-extended;
// the caller makes sure that at + 1 lies inside s.
uint16_t getU16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

}  // namespace

const char* PacketTypeName(int type) {
  static const char* names[] = {"reserved", "connect",  "connack",    "publish", "puback",      "pubrec",
                                "pubrel",   "pubcomp",  "subscribe",  "suback",  "unsubscribe", "unsuback",
                                "pingreq",  "pingresp", "disconnect", "reserved"};
  return type >= 0 && type < 16 ? names[type] : "reserved";
}

std::string EncodeConnect(const ConnectSpec& c) {
  std::string body;
  putString(body, "MQTT");
  body.push_back(4);  // protocol level 3.1.1
  uint8_t flags = 0;
  if (c.cleanSession) {
    flags |= 0x02;
  }
  if (!c.willTopic.empty()) {
    // The will's QoS sits in bits 3 and 4: QoS 1 gives 0x04 | 0x08 = 0x0c.
    flags |= 0x04 | static_cast<uint8_t>((c.willQos & 3) << 3);
    if (c.willRetain) {
      flags |= 0x20;
    }
  }
  if (!c.username.empty()) {
    flags |= 0x80;
    if (!c.password.empty()) {
      flags |= 0x40;
    }
  }
  body.push_back(static_cast<char>(flags));
  putU16(body, c.keepAliveSeconds);
  // The fields from here on carry no tags. The broker tells them apart by this order and the
  // flags, so each test below must match the one that set its flag.
  putString(body, c.clientId);
  if (!c.willTopic.empty()) {
    putString(body, c.willTopic);
    putString(body, c.willPayload);
  }
  if (!c.username.empty()) {
    putString(body, c.username);
    if (!c.password.empty()) {
      putString(body, c.password);
    }
  }
  return packet(0x10, body);
}

std::string EncodeSubscribe(uint16_t packetId, const std::vector<std::pair<std::string, int>>& topics) {
  std::string body;
  putU16(body, packetId);
  for (const auto& [topic, qos] : topics) {
    putString(body, topic);
    body.push_back(static_cast<char>(qos & 3));
  }
  return packet(0x82, body);
}

std::string EncodePublish(std::string_view topic, std::string_view payload, int qos, uint16_t packetId, bool retain) {
  std::string body;
  body.reserve(topic.size() + payload.size() + 4);
  putString(body, topic);
  // At QoS 0 there is no id field and packetId is ignored.
  if (qos > 0) {
    putU16(body, packetId);
  }
  body.append(payload);
  return packet(static_cast<uint8_t>(0x30 | ((qos & 3) << 1) | (retain ? 1 : 0)), body);
}

std::string EncodePuback(uint16_t packetId) {
  std::string body;
  putU16(body, packetId);
  return packet(0x40, body);
}

// The explicit size keeps the zero length byte, at which a plain C string would end.
std::string EncodePingreq() { return std::string("\xc0\x00", 2); }
std::string EncodeDisconnect() { return std::string("\xe0\x00", 2); }

std::optional<Packet> NextPacket(std::string_view buffer, bool& error, size_t maxBody) {
  error = false;
  if (buffer.size() < 2) {
    return std::nullopt;
  }
  size_t length = 0;
  size_t multiplier = 1;
  size_t at = 1;
  for (;;) {
    if (at >= buffer.size()) {
      return std::nullopt;
    }
    if (at > 4) {
      error = true;  // the length field has at most four bytes
      return std::nullopt;
    }
    const auto b = static_cast<uint8_t>(buffer[at++]);
    // Seven bits per byte, lowest first: 0xc1 0x02 gives 65 + 2 * 128 = 321.
    length += (b & 0x7f) * multiplier;
    multiplier *= 128;
    if ((b & 0x80) == 0) {
      break;
    }
  }
  if (length > maxBody) {
    error = true;
    return std::nullopt;
  }
  // The loop leaves `at` no larger than the buffer size, so this subtraction cannot wrap.
  if (buffer.size() - at < length) {
    return std::nullopt;
  }
  Packet p;
  p.header = static_cast<uint8_t>(buffer[0]);
  p.body = buffer.substr(at, length);
  p.wireSize = at + length;
  return p;
}

std::optional<PublishView> ParsePublish(const Packet& p) {
  if (p.type() != static_cast<int>(PacketType::Publish) || p.body.size() < 2) {
    return std::nullopt;
  }
  PublishView v;
  v.qos = (p.flags() >> 1) & 3;
  const size_t topicLen = getU16(p.body, 0);
  size_t at = 2 + topicLen;
  // Covers the topic and, above QoS 0, the two id bytes, so the reads below stay inside the body.
  if (p.body.size() < at + (v.qos > 0 ? 2 : 0)) {
    return std::nullopt;
  }
  v.topic = p.body.substr(2, topicLen);
  if (v.qos > 0) {
    v.packetId = getU16(p.body, at);
    at += 2;
  }
  v.payload = p.body.substr(at);
  return v;
}

int ConnackCode(const Packet& p) {
  if (p.type() != static_cast<int>(PacketType::Connack) || p.body.size() != 2) {
    return -1;
  }
  return static_cast<uint8_t>(p.body[1]);
}

// Does not look at the packet type, so the caller must: in a PUBLISH the first two bytes are the
// topic length.
int PacketId(const Packet& p) {
  if (p.body.size() < 2) {
    return -1;
  }
  return getU16(p.body, 0);
}

}  // namespace fleetsim
