// picserver_qr against a real decoder: every code is drawn, the SVG rendered to PNG by
// rsvg-convert and the terminal text turned back into pixels by this test's own reader, and
// zbarimg must read exactly the encoded text from each.  Besides: exact drawings of a small
// hand-made symbol, and the errors.
#include "app/qr/qr_code.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// posix_spawn takes the child's environment as an argument; RunTool passes on this process's own.
extern char** environ;

namespace picserver::qr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using picserver::test::TempDir;

std::string ReadFile(const fs::path& path) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string
  // and no failure here.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  // A fatal assertion needs a function returning void and ends only this helper; the calling test
  // goes on with its next statement.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// The executable `name` found in a folder of PATH.
std::optional<fs::path> FindTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty entry in PATH stands for the current folder, as in a shell: "a::b" is searched as
    // a, then ".", then b.
    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
    // A folder can pass X_OK too, where it means the folder may be entered, so the check for a
    // regular file comes first.
    if (fs::is_regular_file(candidate) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// When the program could not be started or waited for, or was killed at the deadline, out stays
// empty and err holds RunTool's own message instead of the program's error output.
struct Result {
  int exitCode = -1; // -1 when it did not exit normally within the minute
  std::string out;
  std::string err;
};

// Runs program with args, standard input from /dev/null and standard output and error into files
// of folder.  A run lasting over a minute is killed.
Result RunTool(const fs::path& program, const std::vector<std::string>& args,
               const fs::path& folder) {
  // The names are the same for every run, so a second run in the same folder overwrites the first
  // one's output. That does no harm because both files are copied into the Result before RunTool
  // returns.
  const fs::path outPath = folder / "stdout", errPath = folder / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  // argv points into the strings of words, so words must be complete before the first pointer is
  // taken and must outlive the spawn. Adding a word later could move the strings and leave the
  // pointers dangling.
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself rather than setting errno, and it takes program as
  // a path without searching PATH, which FindTool has already done.
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Result result;
  if (spawned != 0) {
    result.err = "posix_spawn failed: " + std::to_string(spawned);
    return result;
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // WNOHANG makes waitpid return 0 while the child still runs, so the loop can look at the
  // deadline between polls. An interrupted wait (EINTR) is treated like a child still running.
  for (;;) {
    const pid_t waited = waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      break;
    }
    if (waited == -1 && errno != EINTR) {
      result.err = "waitpid failed: " + std::to_string(errno);
      return result;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed child still has to be reaped or it would stay a zombie; this wait may block, as
      // SIGKILL cannot be ignored.
      waitpid(pid, &status, 0);
      result.err = program.filename().string() + " ran for over a minute and was killed";
      return result;
    }
    std::this_thread::sleep_for(5ms);
  }
  // A child ended by a signal keeps exitCode at -1, but what it wrote until then is still
  // returned.
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

// The two programs, looked up once; GTEST_SKIP names what is missing.
struct Tools {
  std::optional<fs::path> rsvg = FindTool("rsvg-convert");
  std::optional<fs::path> zbar = FindTool("zbarimg");
};
const Tools& tools() {
  static const Tools found;
  return found;
}
// This is a macro because GTEST_SKIP returns from the function it stands in, which has to be the
// test body. `tool` is a member of Tools; `program` and `package` must be string literals, since
// they are joined to their neighbours. Passing it is also what makes dereferencing the optional
// path valid later on.
#define SKIP_WITHOUT(tool, program, package)                                                       \
  if (!tools().tool) {                                                                             \
    GTEST_SKIP() << program " is not on PATH (Debian package " package                             \
                            "): the code is not decoded";                                          \
  }

// What zbarimg reads from image, QR codes only, data bytes unconverted.
Result Decode(const fs::path& image, const fs::path& folder) {
  // zbar must have been found, so callers run SKIP_WITHOUT first. The order of the -S options
  // matters: the first turns every symbology off, the second turns QR codes back on. With --raw
  // the output is the data and a newline, without a type prefix.
  return RunTool(*tools().zbar,
                 {"--nodbus", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", image.string()},
                 folder);
}

// A drawing as pixels: rows of true for dark.
using Pixels = std::vector<std::vector<bool>>;

// The code as pixels of one module: `rows` rows from the top of the quiet zone, each with the
// quiet zone on both sides.
Pixels Expected(const QrCode& code, int rows) {
  Pixels pixels;
  // Coordinates count from the symbol's top left corner, so the quiet zone has negative ones and
  // at() has to answer light there. For width 21 and 30 rows, y runs from -4 to 25 and x from -4
  // to 24.
  for (int y = -kQuietZone; y < rows - kQuietZone; ++y) {
    std::vector<bool>& row = pixels.emplace_back();
    for (int x = -kQuietZone; x < code.width() + kQuietZone; ++x) {
      row.push_back(code.at(x, y));
    }
  }
  return pixels;
}

// Reads TerminalText back into pixels, two rows a line; a character other than the four half
// blocks, or a line not wrapped as colours asks, fails the test.
Pixels ReadTerminal(const std::string& text, TerminalColours colours) {
  // Without colours both strings are empty, so the wrapping check passes for every line and the
  // whole line counts as cells.
  const std::string prefix = colours == TerminalColours::BlackOnWhite ? "\x1b[30;47m" : "";
  const std::string suffix = colours == TerminalColours::BlackOnWhite ? "\x1b[0m" : "";
  EXPECT_TRUE(text.ends_with('\n'));
  Pixels pixels;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(prefix) || !line.ends_with(suffix) ||
        line.size() < prefix.size() + suffix.size()) {
      ADD_FAILURE() << "line not wrapped in the colours: " << line;
      return {};
    }
    const std::string cells =
        line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    std::vector<bool> upper, lower;
    // i counts bytes, not characters: a space takes one, each half block three in UTF-8.
    for (std::size_t i = 0; i < cells.size();) {
      if (cells[i] == ' ') {
        upper.push_back(false);
        lower.push_back(false);
        ++i;
        continue;
      }
      const std::string glyph = cells.substr(i, 3);
      if (glyph == "\u2580" || glyph == "\u2584" || glyph == "\u2588") {
        // U+2580 is the upper half, U+2584 the lower half and U+2588 the full block. So the upper
        // pixel is dark for all but U+2584 and the lower one for all but U+2580.
        upper.push_back(glyph != "\u2584");
        lower.push_back(glyph != "\u2580");
        i += 3;
        continue;
      }
      ADD_FAILURE() << "unexpected character at byte " << i << " of line: " << line;
      return {};
    }
    // Each line adds two rows, so the result has an even number of rows even when the drawing's
    // side is odd.
    pixels.push_back(std::move(upper));
    pixels.push_back(std::move(lower));
  }
  return pixels;
}

// Pixels as a binary PGM, each pixel scale × scale.
std::string Pgm(const Pixels& pixels, std::size_t scale) {
  // The header takes its width from the first row, so all rows must be equally long; no rows at
  // all give a 0 by 0 image.
  const std::size_t width = pixels.empty() ? 0 : pixels[0].size() * scale;
  std::string image =
      "P5\n" + std::to_string(width) + ' ' + std::to_string(pixels.size() * scale) + "\n255\n";
  for (const auto& row : pixels) {
    std::string line;
    for (const bool dark : row) {
      // In a PGM with maximum 255, byte 0 is black and 255 white, the reverse of a bit that is set
      // for dark.
      line.append(scale, dark ? '\0' : '\xff');
    }
    for (std::size_t i = 0; i < scale; ++i) {
      image += line;
    }
  }
  return image;
}

std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  // The search resumes one byte after each hit, so overlapping occurrences count too: "aa" is
  // found twice in "aaa".
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// A URL of exactly `size` bytes: a path of numbered folders.
std::string UrlOfSize(std::size_t size) {
  std::string url = "http://192.168.1.20:8080/pictures/";
  for (int i = 0; url.size() < size; ++i) {
    url += "album-" + std::to_string(i) + '/';
  }
  // The loop stops at or past the size and the excess is cut off, often inside a folder name. For
  // 300 bytes it reaches 303 with "album-30/", and the URL ends in "album-".
  url.resize(size);
  return url;
}

struct Case {
  const char* name;
  std::string text;
};

// GoogleTest prints a parameter through this operator, so a failure shows the short name instead
// of a text of up to thousands of bytes.
std::ostream& operator<<(std::ostream& out, const Case& c) {
  return out << c.name;
}

// Each TEST_P below runs once for every Case listed in INSTANTIATE_TEST_SUITE_P.
class Decoded : public ::testing::TestWithParam<Case> {};

TEST_P(Decoded, SvgRenderedToPngReadsAsTheText) {
  SKIP_WITHOUT(rsvg, "rsvg-convert", "librsvg2-bin");
  SKIP_WITHOUT(zbar, "zbarimg", "zbar-tools");
  const QrCode code = MakeQr(GetParam().text);
  const std::string svg = Svg(code);

  const std::string side = std::to_string(code.width() + 2 * kQuietZone);
  // Svg draws a module 4 pixels wide unless told otherwise, while the viewBox counts modules:
  // width 21 gives a side of 29 and an image of 116 pixels.
  const std::string pixels = std::to_string((code.width() + 2 * kQuietZone) * 4);
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + pixels +
                              "\" height=\"" + pixels + "\" viewBox=\"0 0 " + side + ' ' + side +
                              "\" shape-rendering=\"crispEdges\">"))
      << svg.substr(0, 200);
  EXPECT_TRUE(svg.ends_with("\"/></svg>"));
  // Exactly the svg element, the background, the one path and the end tag; nothing else.
  EXPECT_EQ(Count(svg, "<"), 4U);
  EXPECT_EQ(Count(svg, "<rect width=\"" + side + "\" height=\"" + side + "\" fill=\"#fff\"/>"), 1U);
  EXPECT_EQ(Count(svg, "<path fill=\"#000\" d=\""), 1U);
  EXPECT_EQ(Count(svg, "style"), 0U);
  EXPECT_EQ(Count(svg, "&"), 0U);

  TempDir dir;
  WriteFile(dir.path() / "code.svg", svg);
  const Result rendered = RunTool(
      *tools().rsvg, {"-o", (dir.path() / "code.png").string(), (dir.path() / "code.svg").string()},
      dir.path());
  // Fatal, because without the PNG the decoder's failure would only hide the renderer's message.
  ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
  const Result read = Decode(dir.path() / "code.png", dir.path());
  ASSERT_EQ(read.exitCode, 0) << read.err;
  // zbarimg ends each symbol it reads with a newline, so equality also means that exactly one
  // symbol was found.
  EXPECT_EQ(read.out, GetParam().text + "\n");
}

TEST_P(Decoded, TerminalTextReadsAsTheText) {
  SKIP_WITHOUT(zbar, "zbarimg", "zbar-tools");
  const QrCode code = MakeQr(GetParam().text);
  const int side = code.width() + 2 * kQuietZone;
  for (const auto colours : {TerminalColours::BlackOnWhite, TerminalColours::None}) {
    SCOPED_TRACE(colours == TerminalColours::BlackOnWhite ? "black on white" : "no colours");
    const std::string text = TerminalText(code, colours);
    // The escape character must be there with colours and absent without them, so that plain
    // output can go to a file or a terminal without colour support.
    EXPECT_EQ(text.find('\x1b') != std::string::npos, colours == TerminalColours::BlackOnWhite);
    const Pixels pixels = ReadTerminal(text, colours);
    // Every module of the symbol and the quiet zone, and one more light row under an odd side.
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(side + 1));
    // The side is odd, as a QR width is 17 + 4 × version and the quiet zone adds an even number.
    // For version 1 the side is 29, drawn in 15 lines and read back as 30 rows; the last lies
    // below the quiet zone and must be light.
    ASSERT_EQ(pixels, Expected(code, side + 1));

    TempDir dir;
    WriteFile(dir.path() / "code.pgm", Pgm(pixels, 4));
    const Result read = Decode(dir.path() / "code.pgm", dir.path());
    ASSERT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, GetParam().text + "\n");
  }
}

// The last argument makes the test names from Case::name, which therefore must be unique and hold
// only characters GoogleTest allows in a name.
INSTANTIATE_TEST_SUITE_P(
    Addresses, Decoded,
    ::testing::Values(
        Case{"ShortUrl", "http://192.168.1.20:8080/"},
        Case{"LongHostAndPort",
             "http://picserver-gallery-in-the-living-room.family-network.home.arpa:65535/"},
        Case{"LocalHost", "http://host.local:8080/"}, Case{"Url300Bytes", UrlOfSize(300)},
        Case{"Utf8", "http://host.local:8080/obr\u00e1zky/\u017elu\u0165ou\u010dk\u00fd "
                     "k\u016f\u0148/\u65e5\u672c.jpg"},
        Case{"LongestText", UrlOfSize(kMaxTextBytes)}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(MakeQr, ChoosesTheVersionByLength) {
  // The width is 17 + 4 × version: 21 for version 1 and 177 for version 40, the smallest and the
  // largest symbol.
  EXPECT_EQ(MakeQr("a").width(), 21);                              // version 1
  EXPECT_EQ(MakeQr(std::string(kMaxTextBytes, 'a')).width(), 177); // version 40
}

TEST(MakeQr, RefusesAnEmptyText) {
  EXPECT_THROW(MakeQr(""), std::invalid_argument);
}

TEST(MakeQr, RefusesATextTooLongForAnyVersion) {
  EXPECT_THROW(MakeQr(std::string(kMaxTextBytes + 1, 'a')), std::length_error);
  EXPECT_THROW(MakeQr(UrlOfSize(100000)), std::length_error);
  // EXPECT_THROW looks only at the type, so the message is checked by hand; the line after the
  // call catches the case of no exception.
  try {
    MakeQr(std::string(kMaxTextBytes + 1, 'a'));
    ADD_FAILURE() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "QR code: the text has 2332 bytes, more than the 2331 a QR code holds");
  }
}

TEST(QrCode, RefusesModulesThatAreNotASquareOfTheWidth) {
  EXPECT_THROW(QrCode(3, std::vector<bool>(8)), std::invalid_argument);
  EXPECT_THROW(QrCode(0, {}), std::invalid_argument);
  // The square of -1 is 1, which matches the single module given, so comparing the count alone
  // would accept this width. Width 0 with no modules above matches in the same way.
  EXPECT_THROW(QrCode(-1, {true}), std::invalid_argument);
}

// A hand-made 3 × 3 symbol:  # . #   # # .   . # .
QrCode Small() {
  // Modules are listed row by row from the top, so at(x, y) is entry 3y + x: at(2, 0) is entry 2,
  // dark, and at(2, 1) is entry 5, light.
  return QrCode(3, {true, false, true, true, true, false, false, true, false});
}

TEST(TerminalText, DrawsTwoRowsALineWithTheQuietZone) {
  const QrCode code = Small();
  EXPECT_TRUE(code.at(2, 0) && !code.at(2, 1) && !code.at(-1, 0) && !code.at(3, 0));
  const std::string blank = "           "; // 3 modules and 2 × 4 of quiet zone
  // Eleven rows make six lines. The third line joins symbol rows 0 and 1: dark over dark is the
  // full block, light over dark the lower half, dark over light the upper half. The fourth joins
  // row 2 with the first quiet row below it.
  const std::vector<std::string> lines = {
      blank, blank, "    \u2588\u2584\u2580    ", "     \u2580     ", blank, blank};
  std::string plain, coloured;
  for (const auto& line : lines) {
    plain += line + "\n";
    coloured += "\x1b[30;47m" + line + "\x1b[0m\n";
  }
  EXPECT_EQ(TerminalText(code, TerminalColours::None), plain);
  // Called without a second argument, TerminalText uses black on white.
  EXPECT_EQ(TerminalText(code), coloured);
}

TEST(Svg, DrawsOneRectanglePerRunOfDarkModules) {
  // The path counts modules from the corner of the quiet zone, so the symbol starts at 4 4. Two
  // dark neighbours in the middle row become one rectangle, h2, while the gap in the top row
  // splits it into two. Module size 2 affects only width and height: 11 × 2 = 22.
  EXPECT_EQ(Svg(Small(), 2),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"22\" height=\"22\" "
            "viewBox=\"0 0 11 11\" shape-rendering=\"crispEdges\">"
            "<rect width=\"11\" height=\"11\" fill=\"#fff\"/>"
            "<path fill=\"#000\" d=\"M4 4h1v1h-1zM6 4h1v1h-1zM4 5h2v1h-2zM5 6h1v1h-1z\"/></svg>");
}

TEST(Svg, RefusesAModuleSizeOutOfRange) {
  EXPECT_THROW(Svg(Small(), 0), std::invalid_argument);
  EXPECT_THROW(Svg(Small(), 1001), std::invalid_argument);
  // The upper limit itself is still accepted.
  EXPECT_NO_THROW(Svg(Small(), 1000));
}

} // namespace
} // namespace picserver::qr
