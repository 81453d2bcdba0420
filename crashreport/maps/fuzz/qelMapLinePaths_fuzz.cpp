// The two readers of the linker's line-number groups (SSE2 and word at a
// time) on any bytes: the same tables from both, and no read past the text
// in either. An odd first byte puts a line-number heading in front, so that
// the section reader is reached at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qelMapFile.h"

namespace {

const qel::TMapBounds kBounds{0x401000, 0x402000, 0x405000, 0x406000};

// The map read with path, from a copy of exactly the text's size (ASan sees
// every read past it); the single-line reader adds its lines after the map's.
std::unique_ptr<qel::TMapFile> ReadWith(qel::TLineGroupPath path, std::string_view text) {
  if (!qel::SetLineGroupPath(path)) __builtin_trap();
  std::unique_ptr<char[]> exact(new char[text.size()]);
  std::copy(text.begin(), text.end(), exact.get());
  const std::string_view view(exact.get(), text.size());
  auto map = std::make_unique<qel::TMapFile>(view, kBounds);
  qel::ParseLineNumbersLine(view, *map);
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string text((data[0] & 1) != 0 ? "Line numbers for Unit(Unit.cpp) segment .text\r\n\r\n" : "");
  text.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto plain = ReadWith(qel::TLineGroupPath::Plain, text);
  const auto sse2 = ReadWith(qel::TLineGroupPath::Sse2, text);
  const auto& a = plain->Lines();
  const auto& b = sse2->Lines();
  if (a.size() != b.size()) __builtin_trap();
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].line != b[i].line || a[i].address != b[i].address) __builtin_trap();
  if (plain->Publics().size() != sse2->Publics().size() || plain->Segments().size() != sse2->Segments().size())
    __builtin_trap();
  return 0;
}
