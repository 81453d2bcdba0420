// Lists, streams, edit masks, layouts and JPEG decoding, without windows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

extern "C" {
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
}

#include "EditMask.h"
#include "JpegDecode.h"
#include "Layout.h"
#include "Lists.h"
#include "Streams.h"

using namespace zf;

namespace {

// Lines break on CRLF, LF or a lone CR. Text() puts CRLF after every line, the last included.
// IndexOf ignores case, so "LAST" is found at 3.
TEST(Lists, IndexErrorsAndText) {
  TStringList l;
  int changes = 0;
  l.OnChange = [&](TObject*) { ++changes; };
  l.SetText("a\r\nb\nc\rlast");
  EXPECT_EQ(l.Lines(), (std::vector<std::string>{"a", "b", "c", "last"}));
  EXPECT_EQ(l.Text(), "a\r\nb\r\nc\r\nlast\r\n");
  EXPECT_GT(changes, 0);
  EXPECT_EQ(l.IndexOf("LAST"), 3);
  // Index 4 is one past the four lines, so Get must throw. ADD_FAILURE only runs if it does not.
  try {
    l.Get(4);
    ADD_FAILURE();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (4)");
  }
  EXPECT_THROW(l.Insert(-1, "x"), EListError);
  // After &b is inserted at 0, &a moves to 1. Remove returns the index the item had (0) and leaves
  // a single item, so deleting index 1 is out of range.
  TList p;
  int a = 0, b = 0;
  p.Add(&a);
  p.Insert(0, &b);
  EXPECT_EQ(p.IndexOf(&a), 1);
  EXPECT_EQ(p.Remove(&b), 0);
  EXPECT_THROW(p.Delete(1), EListError);
}

TEST(Streams, ReadErrorAndPositions) {
  TMemoryStream m;
  m.WriteBuffer("hello", 5);
  EXPECT_EQ(m.Position(), 5);
  m.SetPosition(1);
  char buf[8] = {};
  m.ReadBuffer(buf, 3);
  EXPECT_STREQ(buf, "ell");
  // Reading three bytes from position 1 leaves one byte, so a two-byte ReadBuffer must throw
  // instead of returning a short read.
  try {
    m.ReadBuffer(buf, 2);
    ADD_FAILURE();
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Stream read error");
  }
  // Two bytes back from the end of five is position 3, so ReadRest returns the last two bytes.
  m.Seek(-2, TSeekOrigin::soEnd);
  EXPECT_EQ(m.ReadRest(), "lo");
  m.SetPosition(10);  // past the end: writing fills with zeros
  m.WriteBuffer("!", 1);
  // Position 10 plus one byte gives size 11. Byte 7 lies in the gap between the old end at 5 and
  // position 10.
  EXPECT_EQ(m.Size(), 11);
  EXPECT_EQ(m.Bytes()[7], '\0');
  EXPECT_THROW(TFileStream("/nonexistent/dir/x", TFileMode::fmOpenRead), EFOpenError);
}

// --- edit masks --------------------------------------------------------------

struct MaskCase {
  const char* mask;
  const char* start;  // Text set first ("" = none)
  const char* keys;   // typed from `pos`; '<' backspace, '~' delete
  // The caret where the first key is applied; each key's returned caret is the position for the
  // next.
  int pos;
  // Expected EditText(). In the ';0' blank-character rows, unfilled places show as '0' here but as
  // spaces in text.
  const char* editText;
  // Expected Text(). The ';1' rows keep the literals, while the ';0' row drops them: "12/34"
  // against "1234".
  const char* text;
  // The caret after the last key.
  int caret;
};

TEST(EditMask, TypingTextAndCaretTable) {
  // Worked, second row: "12345" typed from 0 into "999,99" fills places 0 to 2, steps over the ','
  // at 3, fills 4 and 5 and leaves the caret at 6.
  const MaskCase cases[] = {
      {"999,99;1;0", "   ,  ", "", 0, "000,00", "   ,  ", 0},
      {"999,99;1;0", "", "12345", 0, "123,45", "123,45", 6},
      {"999,99;1;0", "", "1", 3, "000,10", "   ,1 ", 5},  // at the literal: goes on after it
      {"999,99;1;0", "", ",5", 3, "000,50", "   ,5 ", 5},  // typing the literal moves past it
      {"999,99;1;0", "", ",", 1, "000,00", "   ,  ", 1},  // but not to a literal further on
      {"999,99;1;0", "", "12a3", 0, "123,00", "123,  ", 4},  // a letter is refused
      {"999,99;1;0", "", "1234567", 0, "123,45", "123,45", 6},  // full: the rest is dropped
      {"999,99;1;0", "", "100", 0, "100,00", "100,  ", 4},  // typed zeros are not blanks
      {"999,99;1;0", "123,45", "<", 6, "123,40", "123,4 ", 5},
      {"999,99;1;0", "123,45", "<<", 4, "100,45", "1  ,45", 1},  // backspace skips the literal
      {"999,99;1;0", "123,45", "~", 0, "023,45", " 23,45", 0},
      {"99999;1;0", "", "42", 0, "42000", "42   ", 2},
      {"9999,9;1;0", "", "12345", 0, "1234,5", "1234,5", 6},
      {"ccccc;1;0", "     ", "", 0, "00000", "     ", 0},
      {"ccccc;1;0", "000000", "", 0, "00000", "00000", 0},
      {"ccccc;1;0", "", "a b", 0, "a0b00", "a b  ", 3},
      {"00/00;0;_", "", "1234", 0, "12/34", "1234", 5},  // literals not saved
      {">LL-9;1;_", "", "ab7", 0, "AB-7", "AB-7", 4},
      {"\\99;1;_", "", "5", 0, "95", "95", 2},  // an escaped mask character is a literal
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(std::string(c.mask) + " keys '" + c.keys + "'");
    TEditMaskModel m(c.mask);
    // An empty start skips SetText, so the model keeps the state it had when built.
    if (*c.start) m.SetText(c.start);
    int pos = c.pos;
    for (const char* k = c.keys; *k; ++k) {
      // The second argument is the selection length; 0 means a plain caret.
      if (*k == '<') pos = m.Backspace(pos, 0);
      else if (*k == '~') pos = m.DeleteChars(pos, 0);
      else pos = m.TypeChar(pos, 0, *k);
    }
    EXPECT_EQ(m.EditText(), c.editText);
    EXPECT_EQ(m.Text(), c.text);
    EXPECT_EQ(pos, c.caret);
  }
}

TEST(EditMask, ChangingTheMaskKeepsFittingCharactersAndClearBlanks) {
  TEditMaskModel m("999,99;1;0");
  m.SetText("123,45");
  // The five typed digits survive in order while the old literal is dropped, giving "12345". The
  // next mask puts them back around its own literal at 4.
  m.SetEditMask("99999;1;0");
  EXPECT_EQ(m.Text(), "12345");
  m.SetEditMask("9999,9;1;0");
  EXPECT_EQ(m.Text(), "1234,5");
  // Clear blanks every editable place. The literal stays, and the mask length counts it.
  m.Clear();
  EXPECT_EQ(m.EditText(), "0000,0");
  EXPECT_EQ(m.Text(), "    , ");
  EXPECT_EQ(m.MaskLength(), 6);
  // A selection is blanked before typing.
  m.SetText("9876,5");
  // Worked: places 1 to 3 of "9876,5" are blanked to give "9000,5", then '1' typed at 1 gives
  // "9100,5" with the caret at 2.
  int caret = m.TypeChar(1, 3, '1');
  EXPECT_EQ(m.EditText(), "9100,5");
  EXPECT_EQ(caret, 2);
  // Without a mask everything is plain text.
  TEditMaskModel plain("");
  plain.SetText("ab");
  // Without a mask, TypeChar inserts at the caret and returns the caret one past it.
  EXPECT_EQ(plain.TypeChar(1, 0, 'x'), 2);
  EXPECT_EQ(plain.Text(), "axb");
}

// --- layouts -----------------------------------------------------------------

int g_alive = 0;
// Names recorded by TPart::Loaded, in call order.
std::vector<std::string> g_loaded;

// The enumerator order matches ShadeInfo's names. A set stores each member as the bit of its
// position, so shLight and shBlack give 0b101.
enum class TShade : uint8_t { shLight, shDark, shBlack };
const TEnumInfo ShadeInfo("TShade", {"shLight", "shDark", "shBlack"});
using TPingEvent = std::function<void(TObject* Sender, int n)>;

// Publishes one property of each value kind the layout reader handles. The constructor and
// destructor count live instances in g_alive, so the tests can check that a failed read destroyed
// every part it made.
class TPart : public TComponent {
public:
  explicit TPart(TComponent* owner) : TComponent(owner) { ++g_alive; }
  ~TPart() override { --g_alive; }
  static const TClassInfo& StaticClassInfo() {
    return MakeClassInfo<TPart, TComponent>("TPart", [](TPublisher<TPart>& p) {
      p.Integer("Size", &TPart::SetSize);
      p.String("Caption", &TPart::SetCaption);
      p.Boolean("Shown", &TPart::SetShown);
      p.Enum("Shade", &TPart::SetShade, ShadeInfo);
      p.Set("Shades", &TPart::SetShades, ShadeInfo);
      // The list property gets the list itself through Items, not a setter, and the reader fills
      // it in place.
      p.Strings("Items.Strings", &TPart::Items);
      p.Binary("Blob.Data", &TPart::SetBlob);
      p.Event("OnPing", &TPart::SetOnPing);
      // Only a collection is accepted, and only its item count is kept: the two items in
      // kGoodLayout give 2.
      p.Custom("Columns", [](TPart& t, const TPropertyValue& v) {
        if (v.kind != TPropertyValue::Kind::Collection) throw EPropertyError("Invalid property value");
        t.Columns = v.Collection.size();
      });
      p.Creatable();
    });
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  // Keeps the enclosing object the reader passes, which the tests compare with Owner().
  void SetParentComponent(TComponent* p) override { Parent = p; }
  // Records the order in which loading finishes for each part.
  void Loaded() override { g_loaded.push_back(Name()); }
  void SetSize(int v) { Size = v; }
  void SetCaption(const std::string& v) { Caption = v; }
  void SetShown(bool v) { Shown = v; }
  void SetShade(TShade v) { Shade = v; }
  void SetShades(uint32_t v) { Shades = v; }
  TStringList& Items() { return FItems; }
  void SetBlob(const std::string& v) { Blob = v; }
  void SetOnPing(const TPingEvent& e) { OnPing = e; }

  int Size = 0;
  std::string Caption, Blob;
  bool Shown = false;
  TShade Shade = TShade::shLight;
  uint32_t Shades = 0;
  size_t Columns = 0;
  TStringList FItems;
  TPingEvent OnPing;
  TComponent* Parent = nullptr;
};

// A creatable component with no properties of its own. It is used for an extra owned child and as
// a class that a TPart field cannot hold.
class TOther : public TComponent {
public:
  using TComponent::TComponent;
  static const TClassInfo& StaticClassInfo() {
    return MakeClassInfo<TOther, TComponent>("TOther", [](TPublisher<TOther>& p) { p.Creatable(); });
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
};

// The root handed to ReadLayout, which is not registered. Its Part1 and Inner fields get the child
// components of those names, and its handlers are found by name for event properties.
class TRootForm : public TComponent {
public:
  using TComponent::TComponent;
  static const TClassInfo& StaticClassInfo() {
    return MakeClassInfo<TRootForm, TComponent>("TRootForm", [](TPublisher<TRootForm>& p) {
      p.Field("Part1", &TRootForm::Part1);
      p.Field("Inner", &TRootForm::Inner);
      p.Handler<TPingEvent>("Part1Ping", &TRootForm::Part1Ping);
      // Its signature differs from TPingEvent, so the malformed-layout test can name it and get
      // the "does not fit" error.
      p.Handler<std::function<void(TObject*)>>("WrongShape", &TRootForm::WrongShape);
    });
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  void Part1Ping(TObject* Sender, int n) { Pings += n; LastSender = Sender; }
  void WrongShape(TObject*) {}
  TPart* Part1 = nullptr;
  TPart* Inner = nullptr;
  int Pings = 0;
  TObject* LastSender = nullptr;
};

// The classes the reader may create by class name.
void RegisterTestClasses() {
  RegisterClass(TPart::StaticClassInfo());
  RegisterClass(TOther::StaticClassInfo());
}

// The string is split so the two-byte sequences stay as written. It has one line for each value
// kind: an integer, strings joined with '+' that use '' and #-codes (#$ in hex), an enum name, a
// set in brackets, a list in parentheses, hex bytes in braces, a handler name, a collection in
// angle brackets and a nested object.
const char kGoodLayout[] = R"(object Root1: TRootForm
  object Part1: TPart
    Size = -42
    Caption = 'Comunica)" "\xC3\xA7\xC3\xA3" R"(o ' + 'it''s'#13#10'x'#$41
    Shown = True
    Shade = shDark
    Shades = [shLight, shBlack]
    Items.Strings = (
      'DISPLAY x 1'
      'DISPLAY x 0.1'
      '')
    Blob.Data = {
      0A0b FF
      00}
    OnPing = Part1Ping
    Columns = <
      item
        Size = 3
      end
      item
      end>
    object Inner: TPart
      Caption = ''
    end
  end
  object Spare: TOther
  end
end
)";

TEST(Layout, EveryValueKindReachesItsProperty) {
  RegisterTestClasses();
  g_loaded.clear();
  TRootForm root(nullptr);
  // The third argument is the prefix that error messages start with, as the "TEST" prefix in the
  // next test shows.
  ReadLayout(root, kGoodLayout, "TROOTFORM");
  ASSERT_NE(root.Part1, nullptr);
  ASSERT_NE(root.Inner, nullptr);
  EXPECT_EQ(root.Name(), "Root1");
  TPart& p = *root.Part1;
  EXPECT_EQ(p.Size, -42);
  EXPECT_EQ(p.Caption, "Comunica\xE7\xE3o it's\r\nxA");  // UTF-8 in quotes became code page 1252
  EXPECT_TRUE(p.Shown);
  EXPECT_EQ(p.Shade, TShade::shDark);
  EXPECT_EQ(p.Shades, 0b101u);
  EXPECT_EQ(p.FItems.Lines(), (std::vector<std::string>{"DISPLAY x 1", "DISPLAY x 0.1", ""}));
  EXPECT_EQ(p.Blob, std::string("\x0A\x0B\xFF\x00", 4));
  EXPECT_EQ(p.Columns, 2u);
  ASSERT_TRUE(p.OnPing);
  p.OnPing(&p, 5);
  EXPECT_EQ(root.Pings, 5);
  EXPECT_EQ(root.LastSender, &p);
  // Owned by the root; parent = the enclosing object.
  EXPECT_EQ(root.Inner->Owner(), &root);
  EXPECT_EQ(root.Inner->Parent, &p);
  EXPECT_EQ(p.Parent, &root);
  // All three components are owned by the root, including Inner, which is nested inside Part1.
  EXPECT_EQ(root.ComponentCount(), 3);
  EXPECT_NE(root.FindComponent("Spare"), nullptr);
  // Only TParts record themselves, and Spare is a TOther, so the list holds the two parts in
  // reading order.
  EXPECT_EQ(g_loaded, (std::vector<std::string>{"Part1", "Inner"}));
  // The loading flag must be cleared once reading is over.
  EXPECT_FALSE(p.ComponentState().Has(csLoading));
}

// Each message has the prefix, the object being read, the line and the reason.
TEST(Layout, MalformedLayoutsNameObjectAndLineAndLeaveNothingBehind) {
  RegisterTestClasses();
  struct Case { const char* text; const char* message; };
  const Case cases[] = {
      {"object Root1: TRootForm\n  object Part1: TNoSuch\n  end\nend\n",
       "TEST: Part1 (line 2): Class TNoSuch not found"},
      {"object Root1: TRootForm\n  object Part1: TPart\n    Size = 1\n    Colour = 3\n  end\nend\n",
       "TEST: Part1 (line 4): Property Colour does not exist"},
      {"object Root1: TRootForm\n  object Part1: TPart\n    Shade = shPink\n  end\nend\n",
       "TEST: Part1 (line 3): Invalid property value 'shPink' for TShade"},
      {"object Root1: TRootForm\n  object Part1: TPart\n    Size = 'big'\n  end\nend\n",
       "TEST: Part1 (line 3): Invalid property value"},
      {"object Root1: TRootForm\n  object Part1: TPart\n    Size = 12x\n  end\nend\n",
       "TEST: Part1 (line 3): Invalid number"},
      {"object Root1: TRootForm\n  object Part1: TPart\n    object Inner: TPart\n      Size = 1\n  end\nend\n",
       "TEST: Root1 (line 1): Unterminated object: 'end' missing"},
      {"object Root1: TRootForm\n  object Part1: TPart\n    OnPing = NoHandler\n  end\nend\n",
       "TEST: Part1 (line 3): Handler NoHandler of TRootForm does not exist"},
      {"object Root1: TRootForm\n  object Part1: TPart\n    OnPing = WrongShape\n  end\nend\n",
       "TEST: Part1 (line 3): Handler 'WrongShape' does not fit the event"},
      {"object Root1: TRootForm\n  object Part1: TOther\n  end\nend\n",
       "TEST: Part1 (line 2): Field Part1 of TRootForm cannot hold a TOther"},
      {"object Root1: TRootForm\n  object Spare: TOther\n  end\n  object spare: TOther\n  end\nend\n",
       "TEST: spare (line 4): A component named spare already exists"},
      {"object Root1: TRootForm\n  object Part1: TPart\n    Caption = 'open\n  end\nend\n",
       "TEST: Part1 (line 3): Unterminated string"},
      {"object Root1: TRootForm\n  object Part1: TPart\n    Caption = #300\n  end\nend\n",
       "TEST: Part1 (line 3): Invalid character code"},
      {"object Root1: TRootForm\n  object Part1: TPart\n    Caption = '\xE2\x82\xAC\xE2\x88\x9E'\n  end\nend\n",
       "TEST: Part1 (line 3): Text is not UTF-8 in code page 1252"},
      {"object Root1: TRootForm\n  object Part1: TPart\n    Blob.Data = {ABC}\n  end\nend\n",
       "TEST: Part1 (line 3): Invalid binary data: odd number of digits"},
      {"object Root1: TOtherRoot\nend\n", "TEST: Root1 (line 1): Layout of class TOtherRoot read into a TRootForm"},
      {"object Root1: TRootForm\nend\nend\n", "TEST: Root1 (line 3): Text after the end of the root object"},
      {"", "TEST: (no object) (line 1): 'object' expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Resets the count, so each case only sees the parts it made. After the error every one must
    // be gone, and the root's fields cleared.
    g_alive = 0;
    TRootForm root(nullptr);
    try {
      ReadLayout(root, c.text, "TEST");
      ADD_FAILURE() << "no error";
    } catch (const EReadError& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_STREQ(e.ClassName(), "EReadError");
    }
    EXPECT_EQ(root.ComponentCount(), 0);
    EXPECT_EQ(root.Part1, nullptr);
    EXPECT_EQ(root.Inner, nullptr);
    EXPECT_EQ(g_alive, 0);
  }
}

// There are 200 nested headers and no 'end', so the depth error has to come before the reader
// notices the missing ends.
TEST(Layout, DeepNestingIsAnErrorNotACrash) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "object A" + std::to_string(i) + ": TPart\n";
  try {
    ParseLayout(text, "DEEP");
    ADD_FAILURE();
  } catch (const EReadError& e) {
    EXPECT_NE(e.Message().find("nested too deeply"), std::string::npos) << e.Message();
  }
}

// An object that stores its lines itself (as binary data), written when it
// has lines that its ancestor does not have.
class TLineBag : public TPersistent {
public:
  std::vector<std::string> Lines;
  // Each line is stored as a one-byte length followed by its bytes. Reading stops when no length
  // byte is left; a length with too few bytes after it makes ReadBuffer throw.
  void DefineProperties(TFiler& filer) override {
    const auto* ancestor = dynamic_cast<const TLineBag*>(filer.Ancestor());
    filer.DefineBinaryProperty(
        "Lines",
        [this](TStream& s) {
          Lines.clear();
          for (uint8_t n = 0; s.Read(&n, 1) == 1;) {
            std::string line(n, '\0');
            s.ReadBuffer(line.data(), n);
            Lines.push_back(line);
          }
        },
        [this](TStream& s) {
          for (const std::string& l : Lines) {
            const auto n = static_cast<uint8_t>(l.size());
            s.WriteBuffer(&n, 1);
            s.WriteBuffer(l.data(), n);
          }
        },
        !Lines.empty() && (!ancestor || ancestor->Lines != Lines));
  }
};

// Publishes its TLineBag as "Bag", so the bag's defined property appears in the layout as
// "Bag.Lines".
class TBagHolder : public TComponent {
public:
  using TComponent::TComponent;
  static const TClassInfo& StaticClassInfo() {
    return MakeClassInfo<TBagHolder, TComponent>("TBagHolder", [](TPublisher<TBagHolder>& p) {
      p.Object("Bag", &TBagHolder::Bag);
      p.Creatable();
    });
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  TLineBag& Bag() { return FBag; }
  TLineBag FBag;
};

TEST(Layout, ObjectsStoreWhatTheyDefineAndReadItBack) {
  RegisterClass(TBagHolder::StaticClassInfo());
  TBagHolder root(nullptr);
  root.SetName("Holder1");
  root.Bag().Lines = {"one", std::string(40, 'x'), ""};
  TBagHolder* child = MakeOwned<TBagHolder>(&root);
  child->SetName("Child");
  TBagHolder* quiet = MakeOwned<TBagHolder>(&root);  // nothing to store
  quiet->SetName("Quiet");
  child->Bag().Lines = {"two"};
  const std::string text = WriteLayout(root);
  EXPECT_EQ(text.substr(0, text.find('\n')), "object Holder1: TBagHolder");
  // The root's own property is indented two spaces. Its hex starts with the first line's length
  // byte and that line's bytes, as the writer lambda writes them.
  EXPECT_NE(text.find("  Bag.Lines = {\n    036F6E6528"), std::string::npos) << text;
  EXPECT_NE(text.find("  object Child: TBagHolder\n    Bag.Lines = {\n      0374776F}\n  end\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  object Quiet: TBagHolder\n  end\n"), std::string::npos) << text;

  TBagHolder back(nullptr);
  ReadLayout(back, text, "BAG");
  EXPECT_EQ(back.Name(), "Holder1");
  // The round trip must give back the same lines, the empty last one included.
  EXPECT_EQ(back.Bag().Lines, root.Bag().Lines);
  auto* backChild = dynamic_cast<TBagHolder*>(back.FindComponent("Child"));
  ASSERT_NE(backChild, nullptr);
  EXPECT_EQ(backChild->Bag().Lines, std::vector<std::string>{"two"});
  EXPECT_NE(back.FindComponent("Quiet"), nullptr);

  // Against an ancestor: only what differs from it is stored.
  const std::string against = WriteLayout(root, &back);
  EXPECT_EQ(against.find("Bag.Lines"), std::string::npos) << against;
  backChild->Bag().Lines = {"changed"};
  EXPECT_NE(WriteLayout(root, &back).find("0374776F"), std::string::npos);

  // What the object does not define, and values of another kind, are errors.
  struct Case { const char* text; const char* message; };
  const Case cases[] = {
      {"object H: TBagHolder\n  Bag.Other = {00}\nend\n", "BAG: H (line 2): Property Bag.Other does not exist"},
      {"object H: TBagHolder\n  Box.Lines = {00}\nend\n", "BAG: H (line 2): Property Box.Lines does not exist"},
      {"object H: TBagHolder\n  Bag.Lines = 'text'\nend\n", "BAG: H (line 2): Invalid property value"},
      {"object H: TBagHolder\n  Bag.Lines = {05414243}\nend\n", "BAG: H (line 2): Stream read error"},
  };
  for (const Case& c : cases) {
    TBagHolder h(nullptr);
    try {
      ReadLayout(h, c.text, "BAG");
      ADD_FAILURE() << c.text;
    } catch (const EReadError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

// --- JPEG ----------------------------------------------------------------------

std::string ReadFileBytes(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A binary PPM (P6, maxval 255) as written by djpeg.
TJpegPixels ReadPpm(const std::string& name) {
  // The header is read with >>, and get() takes the single whitespace byte after maxval, so tellg
  // is at the first pixel byte.
  std::string d = ReadFileBytes(name);
  std::istringstream in(d);
  std::string magic;
  int w = 0, h = 0, maxval = 0;
  in >> magic >> w >> h >> maxval;
  in.get();
  TJpegPixels p;
  p.Width = w;
  p.Height = h;
  p.Rgb = d.substr(static_cast<size_t>(in.tellg()));
  EXPECT_EQ(magic, "P6");
  EXPECT_EQ(p.Rgb.size(), static_cast<size_t>(w) * h * 3);
  return p;
}

TEST(Jpeg, DecodesLikeTheReferenceTool) {
  // The picture was made by ImageMagick and decoded by djpeg (islow IDCT, the
  // library default, as ours): the same integer IDCT gives the same pixels;
  // two levels are allowed for a build whose library rounds its upsampling differently.
  for (const char* name : {"gradient", "photo420", "gray"}) {
    SCOPED_TRACE(name);
    std::string jpg = ReadFileBytes(std::string(ZIVO_FIXTURES) + "/" + name + ".jpg");
    ASSERT_FALSE(jpg.empty());
    TJpegPixels ours = DecodeJpeg(jpg);
    TJpegPixels ref = ReadPpm(std::string(ZIVO_FIXTURES) + "/" + name + ".ppm");
    ASSERT_EQ(ours.Width, ref.Width);
    ASSERT_EQ(ours.Height, ref.Height);
    ASSERT_EQ(ours.Rgb.size(), ref.Rgb.size());
    // The largest absolute difference of any single byte between our decoding and djpeg's.
    int maxDiff = 0;
    for (size_t i = 0; i < ours.Rgb.size(); ++i)
      maxDiff = std::max(maxDiff, std::abs(static_cast<unsigned char>(ours.Rgb[i]) - static_cast<unsigned char>(ref.Rgb[i])));
    EXPECT_LE(maxDiff, 2);
    std::printf("%s: %dx%d, largest difference to djpeg %d\n", name, ours.Width, ours.Height, maxDiff);
  }
}

TEST(Jpeg, CorruptDataGivesTheLibraryErrorNumber) {
  std::string jpg = ReadFileBytes(std::string(ZIVO_FIXTURES) + "/gradient.jpg");
  ASSERT_GT(jpg.size(), 200u);
  struct Case { std::string data; int code; };
  std::string noSoi = jpg;
  // Changing the second byte means the data no longer starts with the start-of-image marker.
  noSoi[1] = 'X';
  // The start marker alone gives no image to decode.
  std::string headerOnly = jpg.substr(0, 2);
  std::string badSof = jpg;
  // Zero the image width in the frame header: "Empty JPEG image".
  size_t sof = badSof.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  badSof[sof + 7] = 0;
  badSof[sof + 8] = 0;
  const Case cases[] = {{noSoi, JERR_NO_SOI}, {headerOnly, JERR_NO_IMAGE}, {badSof, JERR_EMPTY_IMAGE},
                        {"", JERR_NO_SOI}};
  for (const Case& c : cases) {
    try {
      DecodeJpeg(c.data);
      ADD_FAILURE() << "no error for code " << c.code;
    } catch (const EInvalidGraphic& e) {
      EXPECT_EQ(e.Message(), "JPEG error #" + std::to_string(c.code));
    }
  }
}

}  // namespace
