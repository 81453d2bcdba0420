// Real files that nobody here made, taken from Debian packages (tests/corpus,
// MANIFEST.tsv names each file's package and path; fetch.sh gets them again):
// every GIF read and decoded frame by frame beside giflib's dump of the same
// file, every icon file's directory beside icoutils' listing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "GifCore.h"
#include "GifTestSupport.h"
#include "IconData.h"

using namespace pictures;

namespace {

struct CorpusFile {
  std::string file, package, version, path;
};

std::vector<CorpusFile> Manifest(const std::string& kind) {
  std::ifstream in(std::string(PIC_CORPUS) + "/MANIFEST.tsv");
  std::vector<CorpusFile> out;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream l(line);
    CorpusFile f;
    std::getline(l, f.file, '\t');
    std::getline(l, f.package, '\t');
    std::getline(l, f.version, '\t');
    std::getline(l, f.path, '\t');
    if (f.file.rfind(kind + "/", 0) == 0) out.push_back(f);
  }
  return out;
}

std::string CorpusPath(const CorpusFile& f) { return std::string(PIC_CORPUS) + "/" + f.file; }

// Output of a command (stderr apart); `rc` its exit status.
std::string RunTool(const std::string& cmd, int& rc) {
  char name[] = "/tmp/piccorpus.XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return "";
  close(fd);
  rc = std::system((cmd + " > " + name + " 2>/dev/null").c_str());
  std::string out = giftest::ReadFile(name);
  std::remove(name);
  return out;
}

// Files a reader of these formats must refuse (an unknown extension label),
// with the error they get. None of the corpus is one today.
const std::map<std::string, std::string> kRefused = {};

// What the corpus holds, so that it keeps covering these shapes.
struct Coverage {
  int files = 0, frames = 0, animated = 0, interlaced = 0, localTable = 0, transparent = 0, comment = 0,
      looping = 0, codeAboveTable = 0, beyondTablePixels = 0, definedPixels = 0;
};

}  // namespace

TEST(GifCorpus, EveryFrameAsGiflibDecodesIt) {
  const std::vector<CorpusFile> files = Manifest("gif");
  ASSERT_GE(files.size(), 30u);
  Coverage seen;
  for (const CorpusFile& f : files) {
    SCOPED_TRACE(f.file + " (" + f.package + " " + f.path + ")");
    const std::string bytes = giftest::ReadFile(CorpusPath(f));
    ASSERT_FALSE(bytes.empty());
    TGifDocument doc;
    std::string error;
    try {
      ReadGif(bytes, doc, false);
    } catch (const zf::Exception& e) {
      error = e.Message();
    }
    const auto refused = kRefused.find(f.file);
    EXPECT_EQ(error, refused == kRefused.end() ? "" : refused->second);
    if (!error.empty()) continue;

    int rc = 0;
    const std::vector<giftest::DumpFrame> dump = giftest::ParseDump(RunTool("gifbuild -d '" + CorpusPath(f) + "'", rc));
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(doc.Frames.size(), dump.size());
    ++seen.files;
    seen.animated += doc.Frames.size() > 1;
    seen.looping += doc.Screen.Looping;
    seen.comment += !doc.Data.Comments.empty() ||
                    std::any_of(doc.Frames.begin(), doc.Frames.end(), [](const TGifFrameRecord& r) {
                      return FindLastExtension(r.State.Extensions, TGifExtensionKind::Comment) != nullptr;
                    });
    for (size_t i = 0; i < dump.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const TGifFrameRecord& fr = doc.Frames[i];
      const giftest::DumpFrame& d = dump[i];
      ++seen.frames;
      EXPECT_EQ(fr.State.Left, d.left);
      EXPECT_EQ(fr.State.Top, d.top);
      ASSERT_EQ(fr.Item.Width, d.width);
      ASSERT_EQ(fr.Item.Height, d.height);
      EXPECT_EQ(static_cast<int>(fr.State.Delay), d.delay * 10);
      EXPECT_EQ(fr.State.Disposal, d.disposal);
      // A transparent index beyond the table gives the frame no transparent colour.
      const int tableCount = fr.Item.Table.Count;
      EXPECT_EQ(fr.State.TransparentColor == GifColorNone ? -1 : fr.State.TransparentIndex,
                d.transparent < tableCount ? d.transparent : -1);
      seen.interlaced += fr.State.Interlaced;
      seen.localTable += fr.State.LocalTable;
      seen.transparent += fr.State.TransparentColor != GifColorNone;
      seen.codeAboveTable += (*fr.Item.Encoded)[0] > BitsForCount(tableCount);

      bool corrupted = false;
      const std::string bmp = DecodeToDib(fr.Item, fr.State.Interlaced, {}, corrupted, false);
      const TGifDib dib = ParseDib(bmp);
      EXPECT_FALSE(corrupted);
      const giftest::Indices ours = giftest::UnpackDib(std::vector<uint8_t>(dib.Pixels.begin(), dib.Pixels.end()),
                                                       dib.Width, dib.Height, dib.Bits);
      ASSERT_EQ(ours.px.size(), d.indices.size());
      // Every pixel of the table as giflib has it; one beyond the table holds
      // its code, as far as the pixel array can.
      const int arrayMax = (1 << dib.Bits) - 1;
      int wrong = 0, firstWrong = -1;
      for (size_t p = 0; p < ours.px.size(); ++p) {
        const int theirs = d.indices[p];
        const bool defined = theirs < tableCount;
        const int expected = defined ? theirs : std::min(theirs, arrayMax);
        seen.definedPixels += defined;
        seen.beyondTablePixels += !defined;
        if (ours.px[p] != expected) {
          if (wrong++ == 0) firstWrong = static_cast<int>(p);
        }
      }
      EXPECT_EQ(wrong, 0) << "first at pixel " << firstWrong;
    }
  }
  EXPECT_GE(seen.files, 30);
  EXPECT_GE(seen.animated, 5);
  EXPECT_GE(seen.looping, 5);
  EXPECT_GE(seen.frames, 80);
  EXPECT_GE(seen.interlaced, 10);
  EXPECT_GE(seen.localTable, 1);
  EXPECT_GE(seen.transparent, 20);
  EXPECT_GE(seen.comment, 5);
  EXPECT_GE(seen.codeAboveTable, 1);
  EXPECT_GT(seen.beyondTablePixels, 0);
  EXPECT_GT(seen.definedPixels, 300000);
}

namespace {

// icoutils' listing: one line per image, "--icon --index=1 --width=16 ... --bit-depth=8 --palette-size=256".
struct ToolImage {
  int width = 0, height = 0, bits = 0;
};
std::vector<ToolImage> ParseIcotoolList(const std::string& text) {
  std::vector<ToolImage> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("--icon", 0) != 0 && line.rfind("--cursor", 0) != 0) continue;
    ToolImage t;
    std::istringstream l(line);
    std::string word;
    while (l >> word) {
      const size_t eq = word.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = word.substr(0, eq);
      const int value = std::stoi(word.substr(eq + 1));
      if (key == "--width") t.width = value;
      if (key == "--height") t.height = value;
      if (key == "--bit-depth") t.bits = value;
    }
    out.push_back(t);
  }
  return out;
}

}  // namespace

TEST(IcoCorpus, DirectoryAsIcotoolListsIt) {
  const std::vector<CorpusFile> files = Manifest("ico");
  ASSERT_GE(files.size(), 10u);
  std::vector<std::string> images;
  int pngImages = 0, depths = 0;
  std::vector<bool> depthSeen(33, false);
  for (const CorpusFile& f : files) {
    SCOPED_TRACE(f.file + " (" + f.package + " " + f.path + ")");
    const std::string bytes = giftest::ReadFile(CorpusPath(f));
    images.push_back(bytes);
    int rc = 0;
    const std::vector<ToolImage> theirs = ParseIcotoolList(RunTool("icotool -l '" + CorpusPath(f) + "'", rc));
    ASSERT_EQ(rc, 0);
    const auto info = ReadIconDirectory(bytes);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Type, 1);
    ASSERT_EQ(info->Entries.size(), theirs.size());
    for (size_t i = 0; i < theirs.size(); ++i) {
      const TIconDirEntry& e = info->Entries[i];
      EXPECT_EQ(e.Width ? e.Width : 256, theirs[i].width) << i;
      EXPECT_EQ(e.Height ? e.Height : 256, theirs[i].height) << i;
      // A bitmap image's header gives the depth; a PNG image has its own header.
      const bool png = bytes.compare(e.ImageOffset, 4, "\x89PNG") == 0;
      pngImages += png;
      if (!png) {
        EXPECT_EQ(info->ImageBits[i], theirs[i].bits) << i;
      }
      if (theirs[i].bits >= 0 && theirs[i].bits <= 32 && !depthSeen[static_cast<size_t>(theirs[i].bits)]) {
        depthSeen[static_cast<size_t>(theirs[i].bits)] = true;
        ++depths;
      }
    }
    // The icon class takes the file, at the size of its first image.
    const auto size = ProbeIconImage(bytes);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->Width, theirs[0].width);
    EXPECT_EQ(size->Height, theirs[0].height);
  }
  EXPECT_GE(depths, 3);  // 4, 8 and 32 bits per pixel
  EXPECT_GE(pngImages, 1);

  // The icon list's stream form keeps every file image as it was.
  zf::TMemoryStream s;
  WriteIconEntries(s, images);
  s.SetPosition(0);
  std::vector<std::string> back;
  ReadIconEntries(s, [&](const std::string* bytes) { back.push_back(bytes ? *bytes : std::string()); });
  EXPECT_EQ(back, images);
}
