// Analysis of real i686 code from our cross compiler: a program built at test
// build time from fixtures/routines.cpp, its sections placed at their
// addresses, the code bounds taken from its own PE headers.
#include "../../disasm/tests/TestMemory.h"
#include "qelDisAsmListing.h"
#include "qelFuncInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty vector rather
// than an error.
Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A Symbolizer over a test image rebuilt from the build-time output directory. The constructor
// places every section and the headers into one BufferMemory and indexes the symbols; the
// overrides then answer module and code-bound queries from that data alone.
class Image : public Symbolizer {
public:
  Image() {
    const std::string dir = QEL_COMPILED_DIR;
    std::ifstream manifest(dir + "/manifest");
    std::string kind;
    // The manifest is a stream of whitespace-separated records, each a keyword followed by its
    // fields. An unknown keyword consumes only itself, so its fields are then read as keywords.
    while (manifest >> kind) {
      if (kind == "imagebase") {
        std::string hex;
        manifest >> hex;
        // All manifest numbers are hexadecimal; std::stoul throws on a field that isn't.
        base = static_cast<Address>(std::stoul(hex, nullptr, 16));
      } else if (kind == "section") {
        std::string name, va, size;
        manifest >> name >> va >> size;
        const Address at = static_cast<Address>(std::stoul(va, nullptr, 16));
        // Each section's bytes come from the file named after it, placed at the section's virtual
        // address.
        memory.Place(at, ReadFile(dir + "/section." + name));
        // Only the text section sets the range that CodeBounds and the routine tests accept.
        if (name == "text") {
          text = at;
          textSize = static_cast<std::uint32_t>(std::stoul(size, nullptr, 16));
        }
      } else if (kind == "symbol") {
        std::string va, name;
        manifest >> va >> name;
        // Only names beginning with an underscore can be looked up by name, and a repeated name
        // keeps its last address. Every symbol, named or not, still marks a routine boundary in
        // starts.
        if (!name.empty() && name[0] == '_') symbols[name] = static_cast<Address>(std::stoul(va, nullptr, 16));
        starts.push_back(static_cast<Address>(std::stoul(va, nullptr, 16)));
      }
    }
    // The headers go at the image base so that CodeBoundsOfRegion can read the image's own PE
    // headers.
    memory.Place(base, ReadFile(dir + "/headers"));
    // NextStart relies on this order for upper_bound.
    std::sort(starts.begin(), starts.end());
  }

  bool ModuleOfAddress(Address va, ModuleInfo& m) const override {
    // Reports a fixed 0x100000-byte module from base. The va < base test comes first so that va -
    // base cannot wrap.
    if (va < base || va - base >= 0x100000) return false;
    m = {base, 0x100000, "C:\\zivo\\routines.exe", true};
    return true;
  }
  // The image has no exports to name.
  std::string ExportNameAt(const ModuleInfo&, Address) const override { return {}; }
  bool CodeBounds(Address entry, Address& first, Address& last) const override {
    // An entry outside .text is refused. One inside gets its bounds from the whole text region,
    // with base as the module start.
    if (entry < text || entry - text >= textSize) return false;
    return CodeBoundsOfRegion(memory, {text, textSize, base, true}, first, last);
  }

  // Returns 0 for an unknown name, which the tests assert against.
  Address Symbol(const std::string& name) const {
    const auto it = symbols.find(name);
    return it == symbols.end() ? 0 : it->second;
  }
  // The next symbol after va: where the compiler's routine ends at the latest.
  Address NextStart(Address va) const { return *std::upper_bound(starts.begin(), starts.end(), va); }

  // Holds the headers and every section at their addresses.
  test::BufferMemory memory;
  Address base = 0, text = 0;
  std::uint32_t textSize = 0;
  std::map<std::string, Address> symbols;
  // Sorted addresses of all symbols; NextStart needs one above the address it is given.
  std::vector<Address> starts;
};

// Built once on first use and shared by every test.
const Image& TheImage() {
  static const Image image;
  return image;
}

// Alignment fill between blocks: nops and register moves onto themselves.
bool IsPadding(const InstructionRecord& rec, const DecodeDetails& d) {
  // nop, the multi-byte nop and int3 are always fill.
  if (rec.opcode == 0x90 || rec.opcode == 0x0F1F || rec.opcode == 0xCC) return true;
  // An lea of a register onto itself with no displacement and no index changes nothing.
  if (rec.opcode == 0x8D) return d.modIsMemory && d.reg == d.rm && d.disp == 0 && d.index < 0;
  // A register-to-register mov onto the same register.
  if (rec.opcode == 0x89 || rec.opcode == 0x8B) return !d.modIsMemory && d.reg == d.rm;
  return false;
}

// The instruction occupies [start, next), while an area's end is inclusive. For example, three
// bytes at 0x401000 give next 0x401003 and need start <= 0x401000 and end >= 0x401002. Case and
// exception tables never count as code.
bool Covered(const FunctionInfo& info, Address start, Address next) {
  return std::any_of(info.codeAreas.begin(), info.codeAreas.end(), [&](const CodeArea& a) {
    return !a.caseTable && !a.exceptionTable && a.start <= start && next - 1 <= a.end;
  });
}

// Instructions of the routine (linear, up to the next symbol) that are real code but outside every area.
std::vector<Address> Uncovered(const Image& image, Address entry, const FunctionInfo& info) {
  // Sweeps linearly from the entry to the next symbol.
  std::vector<Address> missing;
  const Address end = image.NextStart(entry);
  for (Address va = entry; va < end;) {
    InstructionRecord rec;
    DecodeDetails d;
    DecodeInstruction(image.memory, va, nullptr, false, nullptr, rec, d);
    // A failed decode, or one that does not advance, is recorded and ends the sweep; otherwise the
    // loop could spin on one address.
    if (!rec.valid || rec.next <= va) {
      missing.push_back(va);
      break;
    }
    if (!IsPadding(rec, d) && !Covered(info, va, rec.next)) missing.push_back(va);
    va = rec.next;
  }
  return missing;
}

FunctionInfo Analyse(const Image& image, Address entry) {
  FunctionInfo info;
  // The image serves both as the memory and as the symbolizer.
  AnalyseFunction({image.memory, image, nullptr}, entry, info);
  return info;
}

// Only calls count; a jump to the target does not.
bool HasFarCall(const FunctionInfo& info, Address target) {
  return std::any_of(info.farCalls.begin(), info.farCalls.end(),
                     [target](const FarCall& f) { return f.isCall && f.target == target; });
}

TEST(CompiledCode, ImageIsThere) {
  const Image& image = TheImage();
  ASSERT_NE(image.Symbol("_qa_switch"), 0u);
  ASSERT_NE(image.Symbol("_qa_helper"), 0u);
  Address first = 0, last = 0;
  ASSERT_TRUE(image.CodeBounds(image.Symbol("_qa_switch"), first, last));
  EXPECT_EQ(first, image.text);
  // The code bounds must start at .text and reach at least its last byte.
  EXPECT_GE(last, image.text + image.textSize - 1);  // widened over the data
}

TEST(CompiledCode, SwitchThroughATableInDataIsFoundWhole) {
  const Image& image = TheImage();
  const Address entry = image.Symbol("_qa_switch");
  const FunctionInfo info = Analyse(image, entry);
  // On failure, prints the analyser's error and where it happened.
  ASSERT_TRUE(info.valid) << info.errorText << " at " << AddrHex(info.errorAddress, true);
  EXPECT_EQ(info.begin, entry);
  // Every non-padding instruction before the next symbol lies in a code area.
  EXPECT_EQ(Uncovered(image, entry, info), std::vector<Address>{});
  // the table lies in .rdata: the indirect jmp stays unknown, its cases come from the gap search
  ASSERT_EQ(info.unknownTargets.size(), 1u);
  // It is the switch's jmp, not a call.
  EXPECT_FALSE(info.unknownTargets[0].isCall);
  EXPECT_TRUE(HasFarCall(info, image.Symbol("_qa_helper")));
  EXPECT_TRUE(std::any_of(info.farCalls.begin(), info.farCalls.end(), [&](const FarCall& f) {
    return f.targetCellOperandLocation != 0 && !f.relative;  // GetTickCount through its import cell
  }));
  EXPECT_TRUE(info.patchable);

  std::string listing;
  FunctionInfo again;
  // Runs the same routine through the listing path, whose result must agree and whose text must be
  // clean.
  ParseFunction({image.memory, image, nullptr, nullptr}, entry, listing, 0, 0, true, again);
  ASSERT_TRUE(again.valid);
  EXPECT_EQ(listing.find("Internal error"), std::string::npos);
  // rfind with position 0 is a prefix test: the listing starts with "0042".
  EXPECT_EQ(listing.rfind("0042", 0), 0u);
  EXPECT_NE(listing.find("  ; function entry point"), std::string::npos);
}

TEST(CompiledCode, CallsInALoop) {
  const Image& image = TheImage();
  const Address entry = image.Symbol("_qa_calls");
  const FunctionInfo info = Analyse(image, entry);
  ASSERT_TRUE(info.valid) << info.errorText << " at " << AddrHex(info.errorAddress, true);
  EXPECT_EQ(Uncovered(image, entry, info), std::vector<Address>{});
  EXPECT_TRUE(info.unknownTargets.empty());
  EXPECT_TRUE(HasFarCall(info, image.Symbol("_qa_helper")));
  const auto cells = std::count_if(info.farCalls.begin(), info.farCalls.end(),
                                   [](const FarCall& f) { return f.targetCellOperandLocation != 0; });
  EXPECT_EQ(cells, 2);  // Sleep and GetTickCount
  // The copy size is the code length plus 4, plus 4 for each import cell. For example, length 60
  // with 2 cells gives 60 + 4 + 8 = 72.
  EXPECT_EQ(info.copySize, static_cast<std::int32_t>(info.length + 4 + 4 * cells));
}

TEST(CompiledCode, TrapEndsItsPathBeforeTheNextRoutine) {
  const Image& image = TheImage();
  const Address entry = image.Symbol("_qa_trap");
  ASSERT_NE(entry, 0u);
  const FunctionInfo info = Analyse(image, entry);
  ASSERT_TRUE(info.valid) << info.errorText << " at " << AddrHex(info.errorAddress, true);
  EXPECT_EQ(Uncovered(image, entry, info), std::vector<Address>{});
  // Widened to 64 bits so that begin + length cannot wrap before the comparison.
  EXPECT_LE(std::uint64_t{info.begin} + info.length, image.NextStart(entry)) << "runs into the next routine";
  // the compiler's trap is there, and an area ends with it
  Address trap = 0;
  // Finds the first ud2 (0x0F0B) between the entry and the next symbol.
  for (Address va = entry; va < image.NextStart(entry) && trap == 0;) {
    InstructionRecord rec;
    DecodeInstructionAt(image.memory, va, rec);
    ASSERT_TRUE(rec.valid);
    if (rec.opcode == 0x0F0B) trap = va;
    va = rec.next;
  }
  ASSERT_NE(trap, 0u);
  // ud2 is two bytes, so an inclusive end of trap + 1 means an area stops exactly on it.
  EXPECT_TRUE(std::any_of(info.codeAreas.begin(), info.codeAreas.end(),
                          [trap](const CodeArea& a) { return a.end == trap + 1; }));
}

TEST(CompiledCode, CatchBlocksReachedOnlyByTheUnwinderLieOutside) {
  // DWARF-2 unwinding enters the landing pads from the run-time's tables, not
  // by a branch: the analysis covers the code that branches (and the fall
  // through after the throw call) reach, and misses a landing pad that
  // nothing else leads to.
  const Image& image = TheImage();
  const Address entry = image.Symbol("_qa_catch");
  const FunctionInfo info = Analyse(image, entry);
  ASSERT_TRUE(info.valid) << info.errorText;
  const auto missing = Uncovered(image, entry, info);
  EXPECT_FALSE(missing.empty());
  // After the loop, firstReturn is the address just past the first ret reached by linear decoding.
  Address firstReturn = entry;
  for (InstructionRecord rec; rec.opcode != 0xC3; firstReturn = rec.next) {
    DecodeInstructionAt(image.memory, firstReturn, rec);
    ASSERT_TRUE(rec.valid);
  }
  // Anything unfound must lie beyond that ret, where the landing pads are.
  for (const Address va : missing) EXPECT_GT(va, firstReturn) << AddrHex(va, true);
}

TEST(CompiledCode, EveryRoutineOfTheProgramAnalysesAndLists) {
  const Image& image = TheImage();
  int routines = 0, valid = 0, whole = 0;
  std::vector<std::string> invalid;
  for (const auto& [name, va] : image.symbols) {
    // Only symbols inside .text are treated as routines.
    if (va < image.text || va - image.text >= image.textSize) continue;
    // the constructor and destructor lists are data that the linker puts in .text
    if (name.find("TOR_LIST__") != std::string::npos) continue;
    ++routines;
    const FunctionInfo info = Analyse(image, va);
    // Failures are collected with their error address and reported together at the end, so one bad
    // routine does not hide the others.
    if (!info.valid) {
      invalid.push_back(name + " at " + AddrHex(info.errorAddress, true));
      continue;
    }
    ++valid;
    // A routine is counted as whole only if nothing is uncovered. This count is printed but not
    // asserted.
    if (Uncovered(image, va, info).empty()) ++whole;
    std::string listing;
    FunctionInfo again;
    ParseFunction({image.memory, image, nullptr, nullptr}, va, listing, va, 20, true, again);
    EXPECT_EQ(listing.find("Internal error"), std::string::npos) << name;
  }
  std::ostringstream report;
  for (const auto& s : invalid) report << s << "\n";
  std::printf("%d routines, %d analysed, %d with all their code found\n", routines, valid, whole);
  // An empty or partly loaded image would yield few routines and fail here.
  EXPECT_GT(routines, 500);
  EXPECT_TRUE(invalid.empty()) << report.str();
}

}  // namespace
}  // namespace qel
