/*
 * Parses layout text into a tree of TLayoutObject nodes, reads such a tree into a live component
 * tree, and writes the data components define for themselves back out as layout text. TParser is a
 * recursive-descent parser over a text view whose position and line counter move together. TReader
 * checks the root's class, applies properties through class-info setters, creates children through
 * class factories, and records every component it creates so that a failure can free them all
 * again. WriteObject and WriteLayout emit each object's header and the binary properties that the
 * object and its published objects define, measured against an optional ancestor. Utf8ToCp1252
 * turns quoted UTF-8 text into code page 1252 bytes.
 */
#include "Layout.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "Streams.h"
#include "TextCase.h"

namespace zf {

namespace {

// The error of a layout read, once it names layout, object and line.
class ELayoutError : public EReadError {
public:
  using EReadError::EReadError;
  // Reporting "EReadError" makes a layout error look like any read error by name. Guard can still
  // tell it apart by its C++ type and pass it on unchanged instead of wrapping it twice.
  const char* ClassName() const noexcept override { return "EReadError"; }
};

std::string Where(const std::string& layout, const std::string& object, int line, const std::string& what) {
  return layout + ": " + (object.empty() ? std::string("(no object)") : object) + " (line " + IntToStr(line) +
         "): " + what;
}

// This limit bounds recursion through nested objects and item lists, so deeply nested text fails
// with an error instead of exhausting the stack.
constexpr int kMaxDepth = 64;

// Code page 1252 characters of 0x80..0x9F by Unicode code point.
constexpr struct { uint16_t Code; uint8_t Byte; } kCp1252High[] = {
    {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
    {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
    {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
    {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
    {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}};

// FText and FLayout are borrowed, so the text and the layout name must outlive the parser. Helpers
// skip blanks and comments before looking, so each one sees the next meaningful character.
class TParser {
public:
  TParser(std::string_view text, const std::string& layout) : FText(text), FLayout(layout) {}

  // Exactly one root object is allowed. Anything but blanks or // comments after its 'end' is an
  // error.
  TLayoutObject ParseRoot() {
    SkipBlanks();
    TLayoutObject root = ParseObject(0);
    SkipBlanks();
    if (FPos < FText.size()) Fail(root.Name, "Text after the end of the root object");
    return root;
  }

private:
  // The message takes the current FLine, so a caller that wants to report an earlier line must
  // reset FLine first.
  [[noreturn]] void Fail(const std::string& object, const std::string& what) const {
    throw ELayoutError(Where(FLayout, object, FLine, what));
  }

  bool AtEnd() const { return FPos >= FText.size(); }
  char Peek() const { return AtEnd() ? '\0' : FText[FPos]; }

  // A // comment runs up to the newline but leaves it in place, so the next pass of the loop still
  // counts that line.
  void SkipBlanks() {
    while (!AtEnd()) {
      char c = FText[FPos];
      if (c == '\n') {
        ++FLine;
        ++FPos;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++FPos;
      } else if (c == '/' && FPos + 1 < FText.size() && FText[FPos + 1] == '/') {
        while (!AtEnd() && FText[FPos] != '\n') ++FPos;
      } else {
        break;
      }
    }
  }

  static bool IdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
  static bool IdentChar(char c) { return IdentStart(c) || (c >= '0' && c <= '9'); }

  // An identifier; with `dotted`, parts joined by dots.
  std::string Ident(const std::string& object, bool dotted) {
    SkipBlanks();
    if (!IdentStart(Peek())) Fail(object, "Identifier expected");
    size_t start = FPos;
    for (;;) {
      while (!AtEnd() && IdentChar(FText[FPos])) ++FPos;
      // A dot continues the name only when an identifier start follows it. "Font.Style" is one
      // name, but "Font." stops before the dot and leaves it to the caller.
      if (dotted && Peek() == '.' && FPos + 1 < FText.size() && IdentStart(FText[FPos + 1])) {
        ++FPos;
        continue;
      }
      break;
    }
    return std::string(FText.substr(start, FPos - start));
  }

  void Expect(const std::string& object, char c) {
    SkipBlanks();
    if (Peek() != c) Fail(object, std::string("'") + c + "' expected");
    ++FPos;
  }

  // The match ignores case and must be a whole word: "ending" does not match "end", because an
  // identifier character follows. Nothing is consumed; callers advance FPos by the word's length.
  bool IsKeyword(const char* word) {
    SkipBlanks();
    size_t n = std::strlen(word);
    if (FPos + n > FText.size()) return false;
    if (!SameTextAscii(FText.substr(FPos, n), word)) return false;
    return FPos + n == FText.size() || !IdentChar(FText[FPos + n]);
  }

  TLayoutObject ParseObject(int depth) {
    // Depth is 0 at the root, so levels 0 through 64 are accepted.
    if (depth > kMaxDepth) Fail("", "Objects nested too deeply");
    if (!IsKeyword("object")) Fail("", "'object' expected");
    TLayoutObject obj;
    obj.Line = FLine;
    // IsKeyword only looked at "object", so its six letters are skipped here.
    FPos += 6;
    obj.Name = Ident("", false);
    Expect(obj.Name, ':');
    obj.ClassName = Ident(obj.Name, false);
    for (;;) {
      SkipBlanks();
      if (AtEnd()) {
        // The error then points at the header of the object left open rather than at the end of
        // the text.
        FLine = obj.Line;
        Fail(obj.Name, "Unterminated object: 'end' missing");
      }
      if (IsKeyword("end")) {
        FPos += 3;
        return obj;
      }
      // Child objects and properties may be interleaved. Children keep their textual order.
      if (IsKeyword("object")) {
        obj.Children.push_back(ParseObject(depth + 1));
        continue;
      }
      TLayoutProperty p;
      p.Line = FLine;
      p.Name = Ident(obj.Name, true);
      Expect(obj.Name, '=');
      p.Value = Value(obj.Name, depth);
      obj.Properties.push_back(std::move(p));
    }
  }

  // One quoted piece or #nnn code, appended to s; false when none stands here.
  bool StringPiece(const std::string& object, std::string& s) {
    char c = Peek();
    if (c == '\'') {
      ++FPos;
      size_t start = FPos;
      std::string raw;
      for (;;) {
        // A quoted piece cannot span lines. Text is continued on the next line with '+'.
        if (AtEnd() || FText[FPos] == '\n' || FText[FPos] == '\r') Fail(object, "Unterminated string");
        if (FText[FPos] == '\'') {
          // A doubled quote stands for one quote: the slice up to and including the first quote is
          // kept and the second is skipped, so 'it''s' yields it's.
          if (FPos + 1 < FText.size() && FText[FPos + 1] == '\'') {
            raw.append(FText.substr(start, FPos - start + 1));
            FPos += 2;
            start = FPos;
            continue;
          }
          raw.append(FText.substr(start, FPos - start));
          ++FPos;
          break;
        }
        ++FPos;
      }
      std::string cp;
      // Only quoted text is converted to code page 1252. #nnn codes below are appended as raw
      // bytes.
      if (!Utf8ToCp1252(raw, cp)) Fail(object, "Text is not UTF-8 in code page 1252");
      s += cp;
      return true;
    }
    if (c == '#') {
      ++FPos;
      int base = 10;
      if (Peek() == '$') {
        base = 16;
        ++FPos;
      }
      size_t start = FPos;
      // In decimal the scan stops at the first non-digit. For "#12a", the code 12 is read and 'a'
      // is left for the caller.
      while (!AtEnd() && (std::isxdigit(static_cast<unsigned char>(FText[FPos])) != 0) &&
             (base == 16 || (FText[FPos] >= '0' && FText[FPos] <= '9')))
        ++FPos;
      unsigned v = 0;
      auto r = std::from_chars(FText.data() + start, FText.data() + FPos, v, base);
      // The code must have digits and fit one byte, so "#" alone and "#256" both fail.
      if (start == FPos || r.ec != std::errc() || v > 255) Fail(object, "Invalid character code");
      s += static_cast<char>(v);
      return true;
    }
    return false;
  }

  // Pieces that touch join directly, as 'a'#13'b'. Pieces separated by blanks join only through
  // '+'.
  std::string StringValue(const std::string& object) {
    std::string s;
    SkipBlanks();
    if (!StringPiece(object, s)) Fail(object, "String expected");
    for (;;) {
      if (StringPiece(object, s)) continue;
      size_t save = FPos;
      int saveLine = FLine;
      SkipBlanks();
      if (Peek() == '+') {
        ++FPos;
        SkipBlanks();
        if (!StringPiece(object, s)) Fail(object, "String expected after '+'");
        continue;
      }
      // Without '+', the position and line are restored. Inside a list, ('a' 'b') then gives two
      // items, and newlines skipped here are not counted twice.
      FPos = save;
      FLine = saveLine;
      return s;
    }
  }

  // The caller has already skipped blanks. The sign is read once here and applies to both hex and
  // decimal forms.
  TPropertyValue Number(const std::string& object) {
    size_t start = FPos;
    bool neg = false;
    if (Peek() == '-' || Peek() == '+') {
      neg = Peek() == '-';
      ++FPos;
    }
    if (Peek() == '$') {
      ++FPos;
      size_t ds = FPos;
      while (!AtEnd() && std::isxdigit(static_cast<unsigned char>(FText[FPos]))) ++FPos;
      uint64_t v = 0;
      auto r = std::from_chars(FText.data() + ds, FText.data() + FPos, v, 16);
      if (ds == FPos || r.ec != std::errc() || v > 0xFFFFFFFFull) Fail(object, "Invalid number");
      // Hexadecimal gives the 32-bit pattern, as colours are written.
      int64_t s = static_cast<int32_t>(static_cast<uint32_t>(v));
      return TPropertyValue::Integer(neg ? -s : s);
    }
    size_t ds = FPos;
    while (!AtEnd() && FText[FPos] >= '0' && FText[FPos] <= '9') ++FPos;
    if (ds == FPos) Fail(object, "Invalid number");
    bool isFloat = false;
    if (Peek() == '.' && FPos + 1 < FText.size() && FText[FPos + 1] >= '0' && FText[FPos + 1] <= '9') {
      isFloat = true;
      ++FPos;
      while (!AtEnd() && FText[FPos] >= '0' && FText[FPos] <= '9') ++FPos;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      isFloat = true;
      ++FPos;
      if (Peek() == '+' || Peek() == '-') ++FPos;
      size_t es = FPos;
      while (!AtEnd() && FText[FPos] >= '0' && FText[FPos] <= '9') ++FPos;
      if (es == FPos) Fail(object, "Invalid number");
    }
    // A letter or underscore straight after the digits, as in "12px", makes the whole number
    // invalid instead of starting a new token.
    if (IdentChar(Peek())) Fail(object, "Invalid number");
    if (isFloat) {
      double d = 0;
      // std::from_chars rejects a leading '+', so the float is read from after it. A '-' is kept
      // and parsed by from_chars itself.
      auto r = std::from_chars(FText.data() + start + (FText[start] == '+' ? 1 : 0), FText.data() + FPos, d);
      if (r.ec != std::errc()) Fail(object, "Invalid number");
      TPropertyValue p;
      p.kind = TPropertyValue::Kind::Float;
      p.Float = d;
      return p;
    }
    int64_t v = 0;
    // Only the digits after the sign are parsed, then negated. A magnitude outside int64 fails
    // with "Invalid number".
    auto r = std::from_chars(FText.data() + ds, FText.data() + FPos, v);
    if (r.ec != std::errc()) Fail(object, "Invalid number");
    return TPropertyValue::Integer(neg ? -v : v);
  }

  // The value kind is chosen by the first meaningful character.
  TPropertyValue Value(const std::string& object, int depth) {
    SkipBlanks();
    char c = Peek();
    if (c == '\'' || c == '#') return TPropertyValue::String(StringValue(object));
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '$') return Number(object);
    if (IdentStart(c)) {
      std::string id = Ident(object, true);
      // True and False match in any case. Any other identifier, dotted ones included, stays an
      // Ident for the reader to resolve.
      if (SameTextAscii(id, "True")) return TPropertyValue::Boolean(true);
      if (SameTextAscii(id, "False")) return TPropertyValue::Boolean(false);
      return TPropertyValue::Ident(id);
    }
    // A set holds comma-separated plain identifiers. "[]" is empty, and "[a,]" fails because an
    // identifier must follow each comma.
    if (c == '[') {
      ++FPos;
      TPropertyValue p;
      p.kind = TPropertyValue::Kind::Set;
      SkipBlanks();
      if (Peek() == ']') {
        ++FPos;
        return p;
      }
      for (;;) {
        p.Items.push_back(Ident(object, false));
        SkipBlanks();
        if (Peek() == ',') {
          ++FPos;
          continue;
        }
        Expect(object, ']');
        return p;
      }
    }
    // Each list item is a full string value, pieces joined as in StringValue. A non-string item
    // fails there.
    if (c == '(') {
      ++FPos;
      TPropertyValue p;
      p.kind = TPropertyValue::Kind::List;
      for (;;) {
        SkipBlanks();
        if (AtEnd()) Fail(object, "')' expected");
        if (Peek() == ')') {
          ++FPos;
          return p;
        }
        p.Items.push_back(StringValue(object));
      }
    }
    // Blanks and newlines may fall anywhere, even between the two digits of one byte. "{0A5}"
    // fails on its odd digit.
    if (c == '{') {
      ++FPos;
      TPropertyValue p;
      p.kind = TPropertyValue::Kind::Binary;
      int half = -1;
      for (;;) {
        SkipBlanks();
        if (AtEnd()) Fail(object, "'}' expected");
        char h = FText[FPos++];
        if (h == '}') break;
        int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
        if (d < 0) Fail(object, "Invalid binary data");
        if (half < 0) {
          half = d;
        } else {
          p.Str += static_cast<char>(half * 16 + d);
          half = -1;
        }
      }
      if (half >= 0) Fail(object, "Invalid binary data: odd number of digits");
      return p;
    }
    if (c == '<') {
      ++FPos;
      // Item lists pass depth + 1, so their nesting counts toward the same limit as object
      // nesting.
      if (depth > kMaxDepth) Fail(object, "Item lists nested too deeply");
      TPropertyValue p;
      p.kind = TPropertyValue::Kind::Collection;
      for (;;) {
        SkipBlanks();
        if (AtEnd()) Fail(object, "'>' expected");
        if (Peek() == '>') {
          ++FPos;
          return p;
        }
        if (!IsKeyword("item")) Fail(object, "'item' expected");
        FPos += 4;
        // An item keeps its name/value pairs in text order, and repeated names are kept as
        // separate pairs.
        std::vector<std::pair<std::string, TPropertyValue>> item;
        for (;;) {
          SkipBlanks();
          if (AtEnd()) Fail(object, "'end' of item expected");
          if (IsKeyword("end")) {
            FPos += 3;
            break;
          }
          std::string name = Ident(object, true);
          Expect(object, '=');
          item.emplace_back(name, Value(object, depth + 1));
        }
        p.Collection.push_back(std::move(item));
      }
    }
    // This is reached only when no value form matched.
    if (AtEnd()) Fail(object, "Value expected");
    Fail(object, "Invalid property value");
  }

  std::string_view FText;
  const std::string& FLayout;
  size_t FPos = 0;
  int FLine = 1;
};

// The last dotted part must start with "on" in any case and be followed by an uppercase letter.
// "OnClick" and "Font.OnChange" qualify, while "Once" and "On" do not.
bool IsEventName(const std::string& prop) {
  size_t dot = prop.rfind('.');
  std::string_view last = dot == std::string::npos ? std::string_view(prop) : std::string_view(prop).substr(dot + 1);
  return last.size() > 2 && LowerAscii(last[0]) == 'o' && LowerAscii(last[1]) == 'n' && last[2] >= 'A' &&
         last[2] <= 'Z';
}

// Hands one stored value to the defined property of its name.
class TDefinedReader : public TFiler {
public:
  // The name and value are held by reference and must outlive the reader. Only the first
  // definition with a matching name is used.
  TDefinedReader(const std::string& name, const TPropertyValue& value) : TFiler(nullptr), FName(name), FValue(value) {}
  bool Found = false;
  void DefineBinaryProperty(const std::string& name, const std::function<void(TStream&)>& read,
                            const std::function<void(TStream&)>&, bool) override {
    if (Found || !SameTextAscii(name, FName)) return;
    Found = true;
    // The stored bytes are handed to the definition's read callback through a memory stream.
    if (FValue.kind != TPropertyValue::Kind::Binary) throw EPropertyError("Invalid property value");
    TMemoryStream m(FValue.Str);
    read(m);
  }

private:
  const std::string& FName;
  const TPropertyValue& FValue;
};

// The object that stores `name` itself: the target for a plain name, the
// published object for "Object.Name"; null when there is none.
TPersistent* DefiningObject(TComponent& target, const std::string& name, std::string& defined) {
  // Only the first dot splits the name, so "Font.Data.X" looks for the published object "Font" and
  // the defined name "Data.X".
  const size_t dot = name.find('.');
  if (dot == std::string::npos) {
    defined = name;
    return &target;
  }
  const TObjectGetter* get = target.ClassInfo().FindObject(name.substr(0, dot));
  if (!get) return nullptr;
  defined = name.substr(dot + 1);
  return (*get)(target);
}

// FCreated lists the components in creation order, parents before their children, so Undo can free
// them in reverse.
class TReader {
public:
  TReader(TComponent& root, const std::string& layout) : FRoot(root), FLayout(layout) {}

  void Read(const TLayoutObject& node) {
    if (!SameTextAscii(node.ClassName, FRoot.ClassName()))
      throw ELayoutError(Where(FLayout, node.Name, node.Line,
                               "Layout of class " + node.ClassName + " read into a " + FRoot.ClassName()));
    // The loading flags of all created components, then the root, are cleared before any Loaded
    // call. Loaded therefore sees a finished tree.
    FRoot.SetLoading(true);
    try {
      FRoot.SetName(node.Name);
      Apply(FRoot, node);
      for (const TLayoutObject& c : node.Children) Create(FRoot, c);
      for (TComponent* c : FCreated) c->SetLoading(false);
      FRoot.SetLoading(false);
      // Loaded runs in creation order, and the root's runs last. A failure in any of them is
      // reported at the root object's line.
      for (TComponent* c : FCreated) Guard(*c, c->Name(), node.Line, [c] { c->Loaded(); });
      Guard(FRoot, FRoot.Name(), node.Line, [this] { FRoot.Loaded(); });
    } catch (...) {
      Undo();
      throw;
    }
  }

private:
  template <class F>
  void Guard(TComponent&, const std::string& object, int line, F&& f) {
    try {
      f();
    } catch (const ELayoutError&) {
      throw;
    } catch (const Exception& e) {
      throw ELayoutError(Where(FLayout, object, line, e.Message()));
    }
  }

  void Undo() noexcept {
    FRoot.SetLoading(false);
    const TClassInfo& rootInfo = FRoot.ClassInfo();
    for (TComponent* c : FCreated)
      if (const TFieldSetter* f = rootInfo.FindField(c->Name())) (*f)(FRoot, nullptr);
    for (auto it = FCreated.rbegin(); it != FCreated.rend(); ++it) {
      try {
        // Reverse order frees children before their parents. Each free is caught on its own, so
        // one failure does not stop the rest.
        FRoot.FreeComponent(*it);
      } catch (...) {
        // Freeing goes on for the others.
      }
    }
    FCreated.clear();
  }

  void Apply(TComponent& target, const TLayoutObject& node) {
    const TClassInfo& info = target.ClassInfo();
    for (const TLayoutProperty& p : node.Properties) {
      // A name that is not a class-info property may still be a defined property of the target or
      // of one of its published objects. If neither handles it, the name does not exist.
      const TPropertySetter* set = info.FindProperty(p.Name);
      if (!set) {
        std::string defined;
        TPersistent* owner = DefiningObject(target, p.Name, defined);
        TDefinedReader reader(defined, p.Value);
        if (owner) Guard(target, node.Name, p.Line, [&] { owner->DefineProperties(reader); });
        if (reader.Found) continue;
        throw ELayoutError(Where(FLayout, node.Name, p.Line, "Property " + p.Name + " does not exist"));
      }
      // An identifier on an On... property names a handler of the root's class, bound to the root,
      // even when the target is a child. Other values reach the setter unchanged.
      if (p.Value.kind == TPropertyValue::Kind::Ident && IsEventName(p.Name)) {
        const THandlerFactory* h = FRoot.ClassInfo().FindHandler(p.Value.Str);
        if (!h)
          throw ELayoutError(Where(FLayout, node.Name, p.Line,
                                   "Handler " + p.Value.Str + " of " + FRoot.ClassName() + " does not exist"));
        TPropertyValue m;
        m.kind = TPropertyValue::Kind::Method;
        m.HandlerName = p.Value.Str;
        m.Method = (*h)(FRoot);
        Guard(target, node.Name, p.Line, [&] { (*set)(target, m); });
      } else {
        Guard(target, node.Name, p.Line, [&] { (*set)(target, p.Value); });
      }
    }
  }

  void Create(TComponent& parent, const TLayoutObject& node) {
    const TClassInfo* cls = FindClass(node.ClassName);
    if (!cls) throw ELayoutError(Where(FLayout, node.Name, node.Line, "Class " + node.ClassName + " not found"));
    if (!cls->Factory)
      throw ELayoutError(Where(FLayout, node.Name, node.Line, "Class " + node.ClassName + " cannot be created"));
    // Names are checked, ignoring case, against the root's owned components and the root itself
    // before anything is built.
    if (FRoot.FindComponent(node.Name) || SameTextAscii(node.Name, FRoot.Name()))
      throw ELayoutError(Where(FLayout, node.Name, node.Line, "A component named " + node.Name + " already exists"));
    TComponent* c = nullptr;
    Guard(FRoot, node.Name, node.Line, [&] { c = cls->Factory(&FRoot); });
    // The component is recorded right after the factory returns, before any step that can throw,
    // so Undo frees it on every later failure.
    FCreated.push_back(c);
    c->SetLoading(true);
    c->SetName(node.Name);
    // A matching field is optional. Its setter returns false when the field's type cannot hold
    // this class.
    if (const TFieldSetter* f = FRoot.ClassInfo().FindField(node.Name)) {
      if (!(*f)(FRoot, c))
        throw ELayoutError(Where(FLayout, node.Name, node.Line,
                                 "Field " + node.Name + " of " + FRoot.ClassName() + " cannot hold a " + node.ClassName));
    }
    // The owner is always the root, but the parent is the enclosing layout object.
    Guard(*c, node.Name, node.Line, [&] { c->SetParentComponent(&parent); });
    Apply(*c, node);
    for (const TLayoutObject& ch : node.Children) Create(*c, ch);
  }

  TComponent& FRoot;
  const std::string& FLayout;
  std::vector<TComponent*> FCreated;
};

}  // namespace

// --- writing ------------------------------------------------------------------

namespace {

// Stores each defined property that has data as "<prefix><name> = {hex}".
class TDefinedWriter : public TFiler {
public:
  TDefinedWriter(const TPersistent* ancestor, std::string prefix, const std::string& indent, std::string& out)
      : TFiler(ancestor), FPrefix(std::move(prefix)), FIndent(indent), FOut(out) {}
  void DefineBinaryProperty(const std::string& name, const std::function<void(TStream&)>&,
                            const std::function<void(TStream&)>& write, bool hasData) override {
    // Definitions without data are skipped entirely. Data present but empty writes "name = {}".
    if (!hasData) return;
    TMemoryStream m;
    write(m);
    const std::string bytes = m.Bytes();
    static const char kHex[] = "0123456789ABCDEF";
    FOut += FIndent + FPrefix + name + " = {";
    for (size_t i = 0; i < bytes.size(); ++i) {
      // A new indented line starts before every 32 bytes, so 70 bytes give lines of 64, 64 and 12
      // hex digits.
      if (i % 32 == 0) FOut += "\n" + FIndent + "  ";
      const auto b = static_cast<unsigned char>(bytes[i]);
      // The high nibble is written first, so byte 0x0A becomes "0A".
      FOut += kHex[b >> 4];
      FOut += kHex[b & 15];
    }
    FOut += "}\n";
  }

private:
  std::string FPrefix;
  const std::string& FIndent;
  std::string& FOut;
};

// Only the header and the stored properties are written. The caller writes the closing "end".
void WriteObject(TComponent& c, TComponent* ancestor, const std::string& indent, std::string& out) {
  out += indent + "object " + c.Name() + ": " + c.ClassName() + "\n";
  const std::string inner = indent + "  ";
  {
    TDefinedWriter own(ancestor, "", inner, out);
    c.DefineProperties(own);
  }
  std::vector<std::string> done;
  for (const TClassInfo* info = &c.ClassInfo(); info; info = info->Parent()) {
    for (const auto& [name, get] : info->Objects) {
      // The class chain is walked from the component's own class upward, so a published object
      // name found in a derived class is written once, not again for its parent class.
      if (std::find(done.begin(), done.end(), name) != done.end()) continue;
      done.push_back(name);
      const TObjectGetter* theirs = ancestor ? ancestor->ClassInfo().FindObject(name) : nullptr;
      // The "Name." prefix is what DefiningObject splits on when the layout is read back.
      TDefinedWriter writer(theirs ? (*theirs)(*ancestor) : nullptr, name + ".", inner, out);
      get(c)->DefineProperties(writer);
    }
  }
}

}  // namespace

// Owned components are written flat under the root at a two-space indent, not nested by parent.
std::string WriteLayout(TComponent& root, TComponent* ancestor) {
  std::string out;
  WriteObject(root, ancestor, "", out);
  for (int i = 0; i < root.ComponentCount(); ++i) {
    TComponent* c = root.Components(i);
    TComponent* theirs = ancestor ? ancestor->FindComponent(c->Name()) : nullptr;
    // The ancestor's same-named component is used only when its class inherits from this
    // component's class.
    WriteObject(*c, theirs && theirs->ClassInfo().InheritsFrom(c->ClassInfo()) ? theirs : nullptr, "  ", out);
    out += "  end\n";
  }
  out += "end\n";
  return out;
}

// ASCII is copied as is, code points 0xA0 to 0xFF become the same byte, and others go through the
// table. For example, "é" (C3 A9) gives code point 0xE9 and byte E9.
bool Utf8ToCp1252(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n;
    if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
    else return false;
    // A sequence cut off by the end of the input fails.
    if (i + n > in.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(in[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    i += n;
    if (cp >= 0xA0 && cp <= 0xFF) {
      out += static_cast<char>(cp);
      continue;
    }
    bool found = false;
    for (const auto& e : kCp1252High)
      if (e.Code == cp) {
        out += static_cast<char>(e.Byte);
        found = true;
        break;
      }
    // Code points without a cp1252 byte fail, including 0x80 to 0x9F themselves.
    if (!found) return false;
  }
  return true;
}

// This only parses the text; no component is touched.
TLayoutObject ParseLayout(std::string_view text, const std::string& layoutName) {
  TParser p(text, layoutName);
  return p.ParseRoot();
}

void ReadLayout(TComponent& root, const TLayoutObject& layout, const std::string& layoutName) {
  TReader r(root, layoutName);
  r.Read(layout);
}

// The whole text is parsed before the root is touched, so a syntax error leaves the root
// unchanged.
void ReadLayout(TComponent& root, std::string_view text, const std::string& layoutName) {
  ReadLayout(root, ParseLayout(text, layoutName), layoutName);
}

}  // namespace zf
