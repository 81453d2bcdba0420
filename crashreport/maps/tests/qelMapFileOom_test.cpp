// The map readers when memory runs out: each allocation that reading a map
// makes is failed in turn (this program replaces the global allocation
// functions), and every run must give either the whole map or no map at all.
// A map cut short would name the wrong routine for an address; no map lets
// the next source be tried.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>

#include "qelMapFile.h"

using namespace qel;

namespace {

// Allocations still to pass before one fails; negative: none fails.
long gPassBeforeFailure = -1;
bool gFailed = false;

void* Allocate(std::size_t size) {
  if (gPassBeforeFailure >= 0 && gPassBeforeFailure-- == 0) {
    gFailed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

constexpr MapAddress C = 0x401000;
const TMapBounds kBounds{C, C + 0x2C0, 0x405000, 0x405100};

std::string ReadFixture(const char* name) {
  std::ifstream in(std::string(QEL_MAP_FIXTURES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Tables(const TMapFile& map) {
  std::ostringstream out;
  out << std::hex;
  for (const auto& s : map.Segments()) out << "S " << s.code << ' ' << s.start << ' ' << s.length << ' ' << s.unit << '\n';
  for (const auto& p : map.Publics()) out << "P " << p.code << ' ' << p.address << ' ' << p.name << '\n';
  for (const auto& l : map.Lines()) out << "L " << l.line << ' ' << l.address << '\n';
  out << "E " << map.EntryPoint() << '\n';
  return out.str();
}

// While it stands, the allocation after `pass` others fails.
class FailingAllocation {
public:
  explicit FailingAllocation(long pass) {
    gFailed = false;
    gPassBeforeFailure = pass;
  }
  ~FailingAllocation() { gPassBeforeFailure = -1; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};

using TMapSlot = std::optional<TMapFile>;

// Fails each allocation of reading the map in turn: every run gives the
// whole map or none (not loaded, tables empty). read(pass, map) reads into
// the empty slot under a FailingAllocation(pass) and tells whether the map
// was taken.
template <typename Read>
void ExpectWholeOrNone(const std::string& whole, Read read) {
  long pass = 0;
  for (; pass < 100000; ++pass) {
    const auto map = std::make_unique<TMapSlot>();
    const bool loaded = read(pass, *map);
    if (!gFailed) break;
    SCOPED_TRACE("allocation " + std::to_string(pass) + " failed");
    EXPECT_EQ(Tables(**map), loaded ? whole : "E 0\n") << (loaded ? "taken" : "not taken");
  }
  EXPECT_GT(pass, 10) << "reading the map allocates";
}

TEST(MapOutOfMemory, TextMapIsWholeOrNone) {
  const std::string text = ReadFixture("sample.map");
  const TMapFile clean(text, kBounds);
  ASSERT_TRUE(clean.Loaded());
  ASSERT_FALSE(clean.Segments().empty() || clean.Publics().empty() || clean.Lines().empty());
  ExpectWholeOrNone(Tables(clean), [&](long pass, TMapSlot& map) {
    {
      const FailingAllocation failing(pass);
      map.emplace(text, kBounds);
    }
    return map->Loaded();
  });
}

TEST(MapOutOfMemory, CompressedMapIsWholeOrNone) {
  const std::string data = ReadFixture("sample.qel");
  TMapFile clean("", kBounds);
  ASSERT_TRUE(LoadCompressedMap(data, clean));
  ASSERT_FALSE(clean.Segments().empty() || clean.Publics().empty() || clean.Lines().empty());
  ExpectWholeOrNone(Tables(clean), [&](long pass, TMapSlot& map) {
    map.emplace("", kBounds);
    const FailingAllocation failing(pass);
    return LoadCompressedMap(data, *map);
  });
}

}  // namespace
