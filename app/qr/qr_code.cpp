/*
 * Turns text into a square grid of modules with libqrencode and draws that grid as terminal text
 * or SVG. MakeQr copies the library's symbol into a QrCode, and the drawing functions then read it
 * only through width() and at(). Since at() answers light for any place outside the symbol, their
 * loops may run past its edges without checks of their own. TerminalText walks the quiet zone
 * itself, while SvgPath stays inside the symbol and shifts its coordinates by kQuietZone.
 */
#include "app/qr/qr_code.h"

#include <qrencode.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace picserver::qr {
namespace {

// Frees a QRcode of libqrencode.
struct FreeQrCode {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using QrCodePtr = std::unique_ptr<QRcode, FreeQrCode>;

constexpr std::string_view kBlackOnWhite = "\x1b[30;47m";
constexpr std::string_view kReset = "\x1b[0m";

// The characters for an upper and a lower module: index (upper dark) * 2 + (lower dark).
constexpr std::string_view kHalfBlocks[] = {" ", "\u2584", "\u2580", "\u2588"};

} // namespace

QrCode::QrCode(int width, std::vector<bool> dark) : width_(width), dark_(std::move(dark)) {
  // The sign is tested first, so a negative width never reaches the unsigned product. The size is
  // read from dark_ because the parameter dark has already been moved from.
  if (width <= 0 ||
      dark_.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(width)) {
    throw std::invalid_argument("QR code: " + std::to_string(dark_.size()) +
                                " modules do not make a square of width " + std::to_string(width));
  }
}

bool QrCode::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= width_) {
    return false;
  }
  return dark_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
               static_cast<std::size_t>(x)];
}

QrCode MakeQr(std::string_view text) {
  if (text.empty()) {
    throw std::invalid_argument("QR code: the text is empty");
  }
  const auto tooLong = [&] {
    return std::length_error("QR code: the text has " + std::to_string(text.size()) +
                             " bytes, more than the " + std::to_string(kMaxTextBytes) +
                             " a QR code holds");
  };
  // Guards the narrowing to int in the call below; a larger size would arrive there as a wrong
  // length.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    throw tooLong();
  }
  // Cleared so that a value left by an earlier call cannot be taken for the cause of this failure.
  errno = 0;
  const QrCodePtr encoded(QRcode_encodeData(static_cast<int>(text.size()),
                                            reinterpret_cast<const unsigned char*>(text.data()), 0,
                                            QR_ECLEVEL_M));
  if (!encoded) {
    // Saved at once, as building the message may change errno.
    const int error = errno;
    if (error == ERANGE) {
      throw tooLong();
    }
    throw std::runtime_error(std::string("QR code: libqrencode failed: ") + std::strerror(error));
  }
  const int width = encoded->width;
  const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(width);
  std::vector<bool> dark(count);
  for (std::size_t i = 0; i < count; ++i) {
    dark[i] = (encoded->data[i] & 1U) != 0; // the lowest bit is the colour: 1 dark
  }
  return QrCode(width, std::move(dark));
}

std::string TerminalText(const QrCode& code, TerminalColours colours) {
  const bool ansi = colours == TerminalColours::BlackOnWhite;
  const int first = -kQuietZone;
  const int end = code.width() + kQuietZone;
  std::string text;
  // Each pass takes rows y and y + 1. For a width of 21, y runs from -4 to 24, which gives 15
  // lines for 29 rows; the last line asks for row 25, which at() reports as light.
  for (int y = first; y < end; y += 2) {
    if (ansi) {
      text += kBlackOnWhite;
    }
    for (int x = first; x < end; ++x) {
      text += kHalfBlocks[(code.at(x, y) ? 2 : 0) + (code.at(x, y + 1) ? 1 : 0)];
    }
    if (ansi) {
      text += kReset; // before the line feed, so that no line is filled with the white background
    }
    text += '\n';
  }
  return text;
}

int SvgSide(const QrCode& code) {
  return code.width() + 2 * kQuietZone;
}

std::string SvgPath(const QrCode& code) {
  // One rectangle, one module high, per run of dark modules in a row.
  std::string path;
  for (int y = 0; y < code.width(); ++y) {
    for (int x = 0; x < code.width();) {
      if (!code.at(x, y)) {
        ++x;
        continue;
      }
      int run = 1;
      // Ends at the right edge without a width test, since at() is false there.
      while (code.at(x + run, y)) {
        ++run;
      }
      const std::string length = std::to_string(run);
      // A run of 7 from the top left corner gives "M4 4h7v1h-7z": right along the top, down one,
      // back left, and z closes the left side.
      path += 'M' + std::to_string(x + kQuietZone) + ' ' + std::to_string(y + kQuietZone) + 'h' +
              length + "v1h-" + length + 'z';
      x += run;
    }
  }
  return path;
}

std::string Svg(const QrCode& code, int moduleSize) {
  if (moduleSize < 1 || moduleSize > 1000) {
    throw std::invalid_argument("QR code: the module size " + std::to_string(moduleSize) +
                                " is not between 1 and 1000");
  }
  const int side = SvgSide(code);
  const std::string sideText = std::to_string(side);
  // The widest symbol from MakeQr has 177 modules, so the product is at most 185 * 1000 and fits
  // an int.
  const std::string pixels = std::to_string(side * moduleSize);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + pixels + "\" height=\"" + pixels +
         "\" viewBox=\"0 0 " + sideText + ' ' + sideText +
         "\" shape-rendering=\"crispEdges\"><rect width=\"" + sideText + "\" height=\"" + sideText +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + SvgPath(code) + "\"/></svg>";
}

} // namespace picserver::qr
