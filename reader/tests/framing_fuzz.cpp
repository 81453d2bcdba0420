// Received bytes of any kind, cut into reads anywhere: the framing must find
// the same frames however the reads were cut, each a well-formed frame with a
// matching check byte, and keep less than one frame's span between reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Recepcao.h"
#include "ZIVO_Unit.h"

namespace {

std::vector<std::string> FramesOf(std::string_view stream, uint32_t cuts) {
  std::vector<std::string> frames;
  std::string pending;
  const auto keep = [&frames](std::string_view f) { frames.emplace_back(f); };
  size_t at = 0;
  while (at < stream.size()) {
    // Reads of 1 to 40 bytes, or the rest at once when `cuts` is 0.
    size_t n = stream.size() - at;
    if (cuts != 0) {
      cuts = cuts * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (cuts >> 16) % 40);
    }
    reader::Separa_Quadros(pending, stream.substr(at, n), keep);
    at += n;
    if (pending.size() >= reader::kMaxFrameBytes) __builtin_trap();
    if (!pending.empty() && pending[0] != '\x02') __builtin_trap();
  }
  return frames;
}

bool WellFormed(const std::string& f) {
  if (f.size() < 5 || f.size() > reader::kMaxFrameBytes || f[0] != '\x02' || f[f.size() - 2] != '\x03') return false;
  char x = 0;
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (i > 0 && f[i] == '\x02') return false;
    x = static_cast<char>(x ^ f[i]);
  }
  const size_t chars = reader::Remove_Invalidos(f.substr(0, f.size() - 2)).size();
  return x == f.back() && (chars == 2 || chars == 7 || chars == 12);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t seed = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
  const std::string_view stream(reinterpret_cast<const char*>(data + 4), size - 4);
  const std::vector<std::string> whole = FramesOf(stream, 0);
  for (const std::string& f : whole)
    if (!WellFormed(f)) __builtin_trap();
  if (FramesOf(stream, seed | 1) != whole) __builtin_trap();
  return 0;
}
