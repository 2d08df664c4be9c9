#include "platform/net/ws_frame.h"

namespace platform {

bool isWsControl(WsOpcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

Result<std::optional<WsFrameHeader>> parseWsFrameHeader(std::string_view bytes) {
  using Parsed = std::optional<WsFrameHeader>;
  if (bytes.size() < 2) return Parsed{};
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  const auto b1 = static_cast<std::uint8_t>(bytes[1]);
  WsFrameHeader h;
  h.fin = (b0 & 0x80) != 0;
  if ((b0 & 0x70) != 0) return Error("websocket: frame with reserved bits set");
  const std::uint8_t op = b0 & 0x0F;
  switch (op) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x8:
    case 0x9:
    case 0xA: h.opcode = static_cast<WsOpcode>(op); break;
    default: return Error("websocket: unknown opcode " + std::to_string(op));
  }
  h.masked = (b1 & 0x80) != 0;
  std::uint64_t len = b1 & 0x7F;
  std::size_t pos = 2;
  if (len == 126 || len == 127) {
    const std::size_t extra = len == 126 ? 2 : 8;
    if (bytes.size() < pos + extra) return Parsed{};
    len = 0;
    for (std::size_t i = 0; i < extra; ++i)
      len = (len << 8) | static_cast<std::uint8_t>(bytes[pos + i]);
    pos += extra;
    if (len >> 63) return Error("websocket: frame length out of range");
  }
  if (isWsControl(h.opcode) && (!h.fin || len > 125)) {
    return Error("websocket: fragmented or oversized control frame");
  }
  if (h.masked) {
    if (bytes.size() < pos + 4) return Parsed{};
    for (std::size_t i = 0; i < 4; ++i) h.mask[i] = static_cast<std::uint8_t>(bytes[pos + i]);
    pos += 4;
  }
  h.payloadLength = len;
  h.headerLength = pos;
  return Parsed{h};
}

void appendWsFrame(std::string& out, WsOpcode op, std::string_view payload, bool fin,
                   const WsMask* mask) {
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(op)));
  const std::uint8_t maskBit = mask ? 0x80 : 0x00;
  const std::uint64_t len = payload.size();
  if (len < 126) {
    out.push_back(static_cast<char>(maskBit | len));
  } else if (len <= 0xFFFF) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((len >> shift) & 0xFF));
  }
  if (mask) out.append(reinterpret_cast<const char*>(mask->data()), mask->size());
  const std::size_t payloadAt = out.size();
  out.append(payload);
  if (mask) applyWsMask(out.data() + payloadAt, payload.size(), *mask);
}

void applyWsMask(char* data, std::size_t size, const WsMask& mask, std::size_t offset) {
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<char>(data[i] ^ mask[(offset + i) & 3]);
}

}  // namespace platform
