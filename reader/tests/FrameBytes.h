// Byte texts for the reader's tests.
#pragma once
#include <bitset>
#include <initializer_list>
#include <string>
#include <vector>

namespace reader::testing {

inline std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// A frame as the scale sends it: STX, status bytes, fields, ETX, XOR check byte.
inline std::string Frame(int status1, int status2, const std::string& peso, const std::string& tara) {
  std::string f = Bytes({0x02, status1, status2}) + peso + tara + "\x03";
  char x = 0;
  for (char c : f) x = static_cast<char>(x ^ c);
  return f + x;
}

// The decoded lines the reader lists for a frame with these status bytes and
// fields; the formatted weight is given, as it depends on the separator.
inline std::vector<std::string> DecodedLines(int status1, int status2, const std::string& peso,
                                             const std::string& formatted, const std::string& tara) {
  const std::bitset<8> s1(static_cast<unsigned>(status1)), s2(static_cast<unsigned>(status2));
  const auto tf = [](bool b) { return std::string(b ? "True" : "False"); };
  const std::string precision = s1.to_string().substr(5);
  const std::string display = precision == "001"   ? "1"
                              : precision == "010" ? "0,1"
                              : precision == "100" ? "0,01"
                                                   : precision;
  return {"STATUS1 = 0" + s1.to_string(), "  Display = " + display, "  Peso Negativo = " + tf(s1[3]),
          "  Sobre Carga = " + tf(s1[6]), "  Saturação = " + tf(s1[5]), "  Sensor Movimento = " + tf(s1[4]), "",
          "STATUS2 = 0" + s2.to_string(), "  TR1 = " + tf(s2[4]), "  TR2 = " + tf(s2[5]), "  TR3 = " + tf(s2[6]),
          "  SP1 = " + tf(s2[1]), "  SP2 = " + tf(s2[2]), "  SP3 = " + tf(s2[3]), "", "Peso = " + peso,
          "Peso Formatado = " + formatted, "Tara = " + tara};
}

}  // namespace reader::testing
