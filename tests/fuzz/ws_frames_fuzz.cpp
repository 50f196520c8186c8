// The frame reader of plain WebSocket connections on arbitrary peer bytes: it must name a
// fault or hand out events, never crash or read out of bounds, and it must see the same
// events whether the bytes come at once or in pieces (the first byte sets the piece size).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ws/frame.h"

namespace {

using ws::detail::FrameReader;

std::vector<std::string> events(const std::string& bytes, std::size_t piece) {
  FrameReader r(4096);
  std::vector<std::string> out;
  std::size_t pos = 0, need = 0;
  for (std::size_t end = std::min(piece, bytes.size());; end = std::min(end + piece, bytes.size())) {
    for (;;) {
      auto ev = r.Next(bytes.data(), end, pos, need);
      if (pos > end) std::abort();
      if (ev.kind == FrameReader::Event::NeedMore) break;
      if (ev.kind == FrameReader::Event::Message && ev.data.size() > 4096) std::abort();
      out.push_back(std::to_string(ev.kind) + ":" + std::to_string(ev.closeCode) + ":" +
                    std::to_string(static_cast<int>(ev.fault)) + ":" + ev.data);
      if (ev.kind == FrameReader::Event::Fault) return out;
    }
    if (end == bytes.size()) return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (events(bytes, bytes.size() + 1) != events(bytes, piece)) std::abort();
  (void)ws::detail::ValidUTF8(bytes);
  return 0;
}
