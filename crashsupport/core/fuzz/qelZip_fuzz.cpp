// Untrusted packed data: packed-string blocks and raw streams with a claimed size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "qelZip.h"

namespace {

// zlib, given the whole stream and room for one byte more, finds nothing wrong
// and makes exactly `out` of it.
bool ZlibAgrees(const uint8_t* in, size_t size, const std::vector<uint8_t>& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) std::abort();
  std::vector<uint8_t> ref(out.size() + 1);
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = ref.data();
  z.avail_out = static_cast<uInt>(ref.size());
  const int ret = inflate(&z, Z_NO_FLUSH);
  const size_t made = ref.size() - z.avail_out;
  inflateEnd(&z);
  return (ret == Z_STREAM_END || ret == Z_OK || ret == Z_BUF_ERROR) && z.avail_in == 0 && made == out.size() &&
         std::equal(out.begin(), out.end(), ref.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string block(reinterpret_cast<const char*>(data), size);

  // A block decodes to exactly its claimed size with a matching CRC, or to nothing.
  const std::string s = qel::UnpackString(block);
  if (!s.empty()) {
    uint32_t claimed = 0, crc = 0;
    std::memcpy(&claimed, data, 4);
    std::memcpy(&crc, data + 8, 4);
    if (s.size() != claimed || ~qel::Crc32Update(0xFFFFFFFFu, s.data(), static_cast<int32_t>(s.size())) != crc)
      std::abort();
  }

  // The same bytes as a raw stream after a 2-byte size and a 1-byte input
  // offset: the target is exactly as large as claimed, so ASan sees any overrun.
  if (size >= 3) {
    const uint32_t expected = static_cast<uint32_t>(data[0] | data[1] << 8);
    const uint32_t offset = data[2] % 8;
    std::vector<uint8_t> out(expected);
    const uint32_t n = qel::UnpackEx(0, 0, 0, nullptr, expected, static_cast<uint32_t>(size - 3), out.data(),
                                     data + 3, offset, 0);
    if (n != 0 && (n != expected || !ZlibAgrees(data + 3 + offset, size - 3 - offset, out))) std::abort();
  }

  // Whatever comes in packs and unpacks to itself.
  std::vector<uint8_t> packed(size + size / 8 + 64);
  const uint32_t p = qel::PackBuffer(data, packed.data(), static_cast<uint32_t>(size), static_cast<uint32_t>(packed.size()));
  if (p == 0) std::abort();
  std::vector<uint8_t> back(size);
  if (qel::UnpackBuffer(packed.data(), back.data(), p, static_cast<uint32_t>(size)) != size) std::abort();
  if (size > 0 && std::memcmp(back.data(), data, size) != 0) std::abort();
  return 0;
}
