// QR codes of addresses (URLs), for phones: libqrencode makes the symbol, which is then drawn for a
// terminal with Unicode half blocks or as a small standalone SVG for a web page.  Qt-free.
//
// Every drawing has the quiet zone of kQuietZone light modules on each side, which scanners need
// to find the symbol.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace picserver::qr {

// The light margin around the symbol in every drawing, in modules.
inline constexpr int kQuietZone = 4;

// The most bytes MakeQr takes: byte mode, error correction level M, version 40.
inline constexpr std::size_t kMaxTextBytes = 2331;

// A QR symbol: width × width modules, each dark or light.
class QrCode {
public:
  // dark holds the modules row by row, top to bottom, left to right (index y * width + x).
  // Throws std::invalid_argument unless width > 0 and dark has width * width entries.
  QrCode(int width, std::vector<bool> dark);

  int width() const { return width_; }

  // Whether the module in column x, row y (from 0 at the top left) is dark.  Places outside the
  // symbol (the quiet zone and beyond) are light.
  bool at(int x, int y) const;

private:
  int width_;
  std::vector<bool> dark_;
};

// Encodes text as it is (any bytes; an address is UTF-8) in byte mode at error correction level
// M, in the smallest version that holds it.  Throws std::invalid_argument for an empty text,
// std::length_error for a text of over kMaxTextBytes bytes, and std::runtime_error when
// libqrencode fails otherwise (out of memory).
QrCode MakeQr(std::string_view text);

// How TerminalText colours the code.
enum class TerminalColours {
  // Black on white set explicitly on each line (ANSI SGR "\x1b[30;47m", reset by "\x1b[0m" before
  // the line feed): the code shows dark on light, the way every scanner reads it, on a terminal
  // with a dark background as on one with a light background.
  BlackOnWhite,
  // No escape sequences, for logs and files: the dark modules are the blocks, so the code is the
  // right way round wherever text is dark on light, and inverted where text is light on dark.
  None,
};

// The code as lines of text for a terminal, each ended by "\n": one character per module column
// and two module rows per line, the upper row in the top half of the character and the lower row
// in the bottom half ("█" both dark, "▀" only the upper, "▄" only the lower, " " neither), the
// quiet zone included.  The symbol's side plus the quiet zones is odd, so the last line's lower
// half is one more light row.
//
// The dark modules are the drawn glyphs and the light ones the cell background, rather than the
// other way round: a phone reads an inverted code poorly, and a font whose blocks leave a gap
// between lines then leaves it in the light background, the quiet zone staying clean.
std::string TerminalText(const QrCode& code,
                         TerminalColours colours = TerminalColours::BlackOnWhite);

// The code as a standalone SVG document: the svg element (SVG namespace, viewBox in modules with
// the quiet zone, width and height of moduleSize pixels per module, shape-rendering="crispEdges"),
// a white rect over the whole view box and one black path of the dark modules.  Presentation by
// attributes only: no style or script element, no style attribute, no XML declaration and no text
// taken from the encoded data, so it can be put as it is into an HTML page.  Throws
// std::invalid_argument unless 1 <= moduleSize <= 1000.
std::string Svg(const QrCode& code, int moduleSize = 4);

// Svg's parts, for a page that draws the code with markup of its own: the side of its view box in
// modules (the quiet zone included), and the path data of its dark modules (only "M", "h", "v",
// "z", digits, spaces and "-").
int SvgSide(const QrCode& code);
std::string SvgPath(const QrCode& code);

} // namespace picserver::qr
