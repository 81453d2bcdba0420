// What the reader's receive handler does with each chunk, apart from the
// window: cut the bytes received into weight frames, whatever the reads'
// boundaries, and list the newest frame's text and its decoded fields.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace reader {

// The two lists of the main form: the cleaned text and the decoded fields.
class IFrameLists {
public:
  virtual ~IFrameLists() = default;
  virtual void ClearLists() = 0;
  virtual void AddReceived(const std::string& line) = 0;
  virtual void AddDecoded(const std::string& line) = 0;
};

// Weight times display factor in the shortest general form with `decimalSeparator`.
// The factor ("1", "0,1", "0,01" or three bit characters) is read with the
// comma it is written with; Peso with `decimalSeparator`. A text that is no
// number raises zf::EConvertError.
std::string Peso_Formatado(const std::string& Peso, const std::string& display, char decimalSeparator);

// A frame is STX, STATUS1, STATUS2, 0, 5 or 10 field characters, ETX and a
// check byte equal to the XOR of every byte before it. The bytes the cleaning
// removes (NUL, LF, CR, XON) may stand anywhere in a frame: they are no frame
// characters but count in the check. The check byte is the byte right after
// ETX, of any value. Of the field lengths the shortest whose ETX and check byte
// match is taken, so a frame is known as soon as its check byte is there.
// A frame spans at most this many bytes (one removable byte per frame byte);
// a start that grows longer is no frame.
constexpr size_t kMaxFrameBytes = 30;

// Appends `chunk` to `pending` (raw bytes as received) and takes every whole
// frame off its front, in order, calling `onFrame` with the raw bytes (STX to
// check byte) of each whose check byte matches; a frame whose check byte does
// not match is dropped, and so is every byte that no STX precedes. What stays
// in `pending` is a frame's unfinished start, shorter than kMaxFrameBytes.
// The frames found do not depend on where the chunks were cut.
void Separa_Quadros(std::string& pending, std::string_view chunk,
                    const std::function<void(std::string_view frame)>& onFrame);

// Frames the chunk with the bytes that wait in `buffer` (Separa_Quadros) and,
// when at least one frame came whole, clears the lists, lists the newest
// frame's cleaned text and decodes its fields. A decoding that raises leaves
// the lines written so far; `buffer` is already up to date then.
void Receive_Chunk(std::string& buffer, const void* data, size_t size, char decimalSeparator, IFrameLists& lists);

}  // namespace reader
