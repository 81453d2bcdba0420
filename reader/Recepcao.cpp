#include "Recepcao.h"

#include <charconv>
#include <cstdint>

#include "SysUtils.h"
#include "ZIVO_Unit.h"

namespace reader {

namespace {

constexpr char kSTX = 0x02;
constexpr char kETX = 0x03;

// Read pieces handed to the framing at a time, so that a huge read never
// sits in the receive buffer as a whole.
constexpr size_t kSlice = 512;

// The bytes that the cleaning removes (STX aside, which starts a frame).
bool IsRemoved(char c) { return c == '\x00' || c == '\x0A' || c == '\x0D' || c == '\x11'; }

enum class TScan { Frame, NoFrame, Wait };

struct TScanResult {
  TScan kind;
  size_t end = 0;  // one past the check byte of a frame
};

// Looks for a frame that starts at the STX at `start`.
TScanResult ScanFrame(std::string_view b, size_t start) {
  char check = kSTX;
  size_t position = 1;  // of the next frame character; STX is 0
  // The ETX must leave room for the check byte within kMaxFrameBytes.
  for (size_t i = start + 1; i - start + 2 <= kMaxFrameBytes; ++i) {
    if (i >= b.size()) return {TScan::Wait};
    const char c = b[i];
    if (c == kSTX) return {TScan::NoFrame};  // a new start before this one ended
    check = static_cast<char>(check ^ c);
    if (IsRemoved(c)) continue;
    const size_t at = position++;
    // ETX after 0, 5 or 10 field characters, and the check byte right after it.
    if (c == kETX && (at == 3 || at == 8 || at == 13)) {
      if (i + 1 >= b.size()) return {TScan::Wait};
      if (b[i + 1] == check) return {TScan::Frame, i + 2};
    }
    if (at == 13) return {TScan::NoFrame};
  }
  return {TScan::NoFrame};
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Text to number as the run-time library reads it: blanks around, a sign,
// digits with at most one `sep`, an optional exponent. Nothing else.
double TextToFloat(const std::string& text, char sep) {
  size_t i = 0, end = text.size();
  while (i < end && IsBlank(text[i])) ++i;
  while (end > i && IsBlank(text[end - 1])) --end;
  std::string plain;
  if (i < end && (text[i] == '+' || text[i] == '-')) plain += text[i++];
  size_t digits = 0;
  bool point = false;
  for (; i < end; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      plain += c;
      ++digits;
    } else if (c == sep && !point) {
      plain += '.';
      point = true;
    } else {
      break;
    }
  }
  bool ok = digits > 0;
  if (ok && i < end && (text[i] == 'e' || text[i] == 'E')) {
    plain += 'e';
    ++i;
    if (i < end && (text[i] == '+' || text[i] == '-')) plain += text[i++];
    size_t expDigits = 0;
    for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i, ++expDigits) plain += text[i];
    ok = expDigits > 0;
  }
  double value = 0;
  if (ok && i == end) {
    const char* first = plain.data() + (plain[0] == '+' ? 1 : 0);
    const auto r = std::from_chars(first, plain.data() + plain.size(), value);
    ok = r.ec == std::errc() && r.ptr == plain.data() + plain.size();
  } else {
    ok = false;
  }
  if (!ok) throw zf::EConvertError("'" + text + "' is not a valid floating point value");
  return value;
}

// Fifteen significant digits, general form; the exponent as "E-5" / "E20".
std::string FloatToText(double value, char sep) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  std::string s(buf, r.ptr);
  std::string out;
  const size_t e = s.find('e');
  const std::string mantissa = s.substr(0, e);
  for (const char c : mantissa) out += c == '.' ? sep : c;
  if (e != std::string::npos) {
    out += 'E';
    size_t k = e + 1;
    if (s[k] == '-') out += '-';
    if (s[k] == '-' || s[k] == '+') ++k;
    while (k + 1 < s.size() && s[k] == '0') ++k;
    out += s.substr(k);
  }
  return out;
}

const char* BoolText(bool b) { return b ? "True" : "False"; }

}  // namespace

std::string Peso_Formatado(const std::string& Peso, const std::string& display, char decimalSeparator) {
  const double weight = TextToFloat(Peso, decimalSeparator);
  const double factor = TextToFloat(display, ',');
  return FloatToText(weight * factor, decimalSeparator);
}

void Separa_Quadros(std::string& pending, std::string_view chunk,
                    const std::function<void(std::string_view frame)>& onFrame) {
  for (size_t at = 0; at < chunk.size(); at += kSlice) {
    pending.append(chunk.substr(at, kSlice));
    const std::string_view b = pending;
    size_t keep = b.size();  // where what stays begins: nothing stays unless a start waits
    for (size_t s = b.find(kSTX); s != std::string_view::npos;) {
      const TScanResult r = ScanFrame(b, s);
      if (r.kind == TScan::Wait) {
        keep = s;
        break;
      }
      if (r.kind == TScan::Frame) {
        onFrame(b.substr(s, r.end - s));
        s = b.find(kSTX, r.end);
      } else {
        s = b.find(kSTX, s + 1);
      }
    }
    pending.erase(0, keep);
  }
}

void Receive_Chunk(std::string& buffer, const void* data, size_t size, char decimalSeparator, IFrameLists& lists) {
  std::string newest;
  Separa_Quadros(buffer, std::string_view(static_cast<const char*>(data), size),
                 [&newest](std::string_view frame) { newest.assign(frame); });
  if (newest.empty()) return;

  lists.ClearLists();
  lists.AddReceived(Remove_Invalidos(newest));

  // The fields stand where the frame put them: without its ETX and check
  // byte, a blank tare (or both fields blank) leaves Tara (and Peso) empty.
  std::string STATUS1, STATUS2, Peso, Tara, CK_SUM, display;
  bool peso_negativo, sensor_movimento, saturacao, sobrecarga, TR1, TR2, TR3, SP1, SP2, SP3;
  Trata_Buffer(Remove_Invalidos(newest.substr(0, newest.size() - 2)), STATUS1, STATUS2, Peso, Tara, CK_SUM);
  Trata_STATUS1(STATUS1, display, peso_negativo, sensor_movimento, saturacao, sobrecarga);
  Trata_STATUS2(STATUS2, TR1, TR2, TR3, SP1, SP2, SP3);

  lists.AddDecoded("STATUS1 = 0" + STATUS1);
  lists.AddDecoded("  Display = " + display);
  lists.AddDecoded(std::string("  Peso Negativo = ") + BoolText(peso_negativo));
  lists.AddDecoded(std::string("  Sobre Carga = ") + BoolText(sobrecarga));
  lists.AddDecoded(std::string("  Saturação = ") + BoolText(saturacao));
  lists.AddDecoded(std::string("  Sensor Movimento = ") + BoolText(sensor_movimento));
  lists.AddDecoded("");
  lists.AddDecoded("STATUS2 = 0" + STATUS2);
  lists.AddDecoded(std::string("  TR1 = ") + BoolText(TR1));
  lists.AddDecoded(std::string("  TR2 = ") + BoolText(TR2));
  lists.AddDecoded(std::string("  TR3 = ") + BoolText(TR3));
  lists.AddDecoded(std::string("  SP1 = ") + BoolText(SP1));
  lists.AddDecoded(std::string("  SP2 = ") + BoolText(SP2));
  lists.AddDecoded(std::string("  SP3 = ") + BoolText(SP3));
  lists.AddDecoded("");
  lists.AddDecoded("Peso = " + Peso);
  lists.AddDecoded("Peso Formatado = " + Peso_Formatado(Peso, display, decimalSeparator));
  lists.AddDecoded("Tara = " + Tara);
}

}  // namespace reader
