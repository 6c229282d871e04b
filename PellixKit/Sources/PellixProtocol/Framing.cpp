#include "PellixProtocol/Framing.h"

#include <algorithm>
#include <string>

namespace PellixProtocol {

void PellixFraming::appendFrame(const PellixMessage& message, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + headerLength);
  try {
    message.encode(out);
  } catch (...) {
    out.resize(start);
    throw;
  }
  const std::size_t length = out.size() - start - headerLength;
  if (length > PellixFrameDecoder::maxFrameLength) {
    out.resize(start);
    throw PellixEncodingError("message of " + std::to_string(length) + " bytes is longer than a frame may be");
  }
  out[start + 0] = static_cast<std::uint8_t>(length >> 24);
  out[start + 1] = static_cast<std::uint8_t>(length >> 16);
  out[start + 2] = static_cast<std::uint8_t>(length >> 8);
  out[start + 3] = static_cast<std::uint8_t>(length);
}

std::vector<std::uint8_t> PellixFraming::frame(const PellixMessage& message) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  appendFrame(message, out);
  return out;
}

std::vector<PellixMessage> PellixFrameDecoder::push(std::span<const std::uint8_t> bytes) {
  std::vector<PellixMessage> messages;
  push(bytes, messages);
  return messages;
}

void PellixFrameDecoder::push(std::span<const std::uint8_t> bytes, std::vector<PellixMessage>& messages) {
  if (failure_) throw *failure_;

  // Whole frames are decoded straight from the caller's bytes when nothing is buffered; only an
  // incomplete tail is copied.
  std::span<const std::uint8_t> view = bytes;
  if (!buffer_.empty()) {
    reserveFor(bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    view = buffer_;
  }

  const std::size_t firstNew = messages.size();
  std::size_t head = 0;
  try {
    while (view.size() - head >= PellixFraming::headerLength) {
      const std::uint32_t length = (std::uint32_t{view[head]} << 24) | (std::uint32_t{view[head + 1]} << 16) |
                                   (std::uint32_t{view[head + 2]} << 8) | std::uint32_t{view[head + 3]};
      if (length > maxFrameLength) throw PellixProtocolError::truncated();
      if (view.size() - head - PellixFraming::headerLength < length) break;
      messages.push_back(PellixMessage::decode(view.subspan(head + PellixFraming::headerLength, length)));
      head += PellixFraming::headerLength + length;
    }
  } catch (const PellixProtocolError& error) {
    failure_ = error;
    messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(firstNew), messages.end());
    buffer_.clear();
    buffer_.shrink_to_fit();
    throw;
  }

  if (buffer_.empty()) {
    buffer_.assign(view.begin() + static_cast<std::ptrdiff_t>(head), view.end());
  } else if (head > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head));
    // The memory a large frame needed goes back once the frame is decoded: what stays follows
    // what is still in flight.
    if (buffer_.capacity() > retainedCapacity && buffer_.size() < buffer_.capacity() / 4) {
      decltype(buffer_)(buffer_.begin(), buffer_.end()).swap(buffer_);
    }
  }
}

void PellixFrameDecoder::reserveFor(std::size_t incoming) {
  const std::size_t needed = buffer_.size() + incoming;
  if (needed <= buffer_.capacity()) return;
  // Grow geometrically, but never past the end of the frame being received (its length is known
  // once its four length bytes are in): a 16 MiB frame costs 16 MiB, not the next power of two.
  std::size_t target = std::max(needed, buffer_.capacity() * 2);
  if (buffer_.size() >= PellixFraming::headerLength) {
    const std::size_t length = (std::size_t{buffer_[0]} << 24) | (std::size_t{buffer_[1]} << 16) |
                               (std::size_t{buffer_[2]} << 8) | std::size_t{buffer_[3]};
    const std::size_t frameEnd = PellixFraming::headerLength + std::min<std::size_t>(length, maxFrameLength);
    target = std::max(needed, std::min(target, frameEnd));
  }
  buffer_.reserve(target);
}

}  // namespace PellixProtocol
