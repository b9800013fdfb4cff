/*
 * Checks the ZIP archives that ZipStream produces piece by piece, both by reading them with other
 * programs and by misusing the stream. Entries go in through Begin and Write, Take hands out the
 * bytes ready so far, and Finish closes the archive, after which one more Take is needed for the
 * rest. The round trip writes such an archive to a temporary folder and has unzip and Python read
 * it back. The other tests stay in memory and check how much is held back, which exception a wrong
 * call raises and whether the stream can still be used afterwards.
 */
#include "app/gallery/zip_stream.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace picgallery {
namespace {

namespace fs = std::filesystem;

using picserver::test::TempDir;

// Makes a path one word for the shell. Nothing is special between single quotes except the quote
// itself, so that one closes the quoting, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string Quoted(const fs::path& path) {
  std::string quoted = "'";
  for (const char c : path.string()) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

struct CommandResult {
  int status = -1; // exit status, -1 when the command did not exit
  std::string output;
};

// Runs a shell command (a child process, waited for) and collects what it prints.
CommandResult RunCommand(const std::string& command) {
  // The pipe carries standard output only; callers who want error messages in the result add 2>&1
  // to the command.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    throw std::runtime_error("popen failed: " + command);
  }
  CommandResult run;
  char buffer[4096];
  // Read to the end before pclose, since a child with more to print than the pipe holds would
  // otherwise not get to finish its output.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    run.output.append(buffer, n);
  }
  const int status = pclose(pipe);
  // pclose gives a wait status, not an exit code. A command killed by a signal becomes -1 here, so
  // it cannot pass for a success.
  run.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A file that cannot be opened reads as empty, so callers have to notice a missing file by other
// means.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bytes that differ from place to place, so that a piece lost, doubled or moved shows.
std::string Bytes(std::size_t size, unsigned seed) {
  // The standard fixes the sequence of mt19937 for a seed, so a failure repeats with the same
  // bytes.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(random() & 0xFF);
  }
  return bytes;
}

// The time as a ZIP's DOS fields keep it: local, in steps of 2 seconds (the times here are even).
std::string LocalTime(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Python's zipfile on the archive: "testzip None" when every entry's CRC-32 holds, then per entry
// whether its name is flagged UTF-8 (bit 11 in both its local and its central header), its
// compression, Unix mode, size, DOS time and name.
constexpr const char* kPythonReader = R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z, open(sys.argv[1], "rb") as f:
    sys.stdout.buffer.write(("testzip %s\n" % z.testzip()).encode())
    for i in z.infolist():
        f.seek(i.header_offset + 6)
        flags = int.from_bytes(f.read(2), "little") & i.flag_bits
        line = "%d %d %o %d %04d-%02d-%02d %02d:%02d:%02d " % (
            (flags & 0x800) != 0, i.compress_type, i.external_attr >> 16, i.file_size,
            *i.date_time)
        sys.stdout.buffer.write(line.encode() + i.filename.encode("utf-8") + b"\n")
)";

// Covers names inside and outside ASCII, empty entries, and sizes known or not known at Begin,
// each written in pieces of its own length. Two independent readers then have to agree with what
// went in.
TEST(ZipStream, UnzipAndPythonReadEveryEntryBack) {
  struct Case {
    std::string name;
    std::size_t size;
    bool sizeKnown;
    std::size_t piece; // bytes per Write
  } cases[] = {
      {"notes.txt", 1000, true, 1000},
      {"Český Krumlov.jpg", 6 * 1024 * 1024 + 123, false, 256 * 1024},
      {"beach at noon.jpg", 300'000, true, 64 * 1024},
      {"empty.jpg", 0, true, 1},
      {"prázdný bez velikosti.jpg", 0, false, 1},
      {"žluťoučký kůň úpěl.jpg", 70'000, false, 1000},
      {"IMG_0001.JPG", 1'500'000, false, 1'500'000},
      {"📷 léto.jpg", 5000, true, 5000},
  };
  const TempDir temp;
  const fs::path zipPath = temp.path() / "pictures.zip";
  std::vector<std::string> contents;
  std::vector<std::string> expected{"testzip None"};
  {
    // The inner scope closes the file before unzip and Python open it; otherwise its last bytes
    // could still sit in the stream's buffer.
    std::ofstream file(zipPath, std::ios::binary);
    ZipStream zip;
    unsigned seed = 1;
    for (const Case& c : cases) {
      // Each entry lies 40 days after the one before, so swapped times show. The seed is raised
      // only on the next line, so the first entry gets 1,703,456,000.
      const std::time_t modified = 1'700'000'000 + 86'400 * 40 * static_cast<std::time_t>(seed);
      contents.push_back(Bytes(c.size, seed++));
      zip.Begin(c.name, c.sizeKnown ? std::optional<std::uint64_t>(c.size) : std::nullopt,
                modified);
      // An empty entry gets no Write at all. The 6 MiB entry takes 24 full pieces and a last one
      // of 123 bytes, which substr cuts to length.
      for (std::size_t at = 0; at < c.size; at += c.piece) {
        zip.Write(std::string_view(contents.back()).substr(at, c.piece));
        file << zip.Take();
      }
      // One line as the Python script prints it: name flagged as UTF-8 (1), stored without
      // compression (0), and 100644 for a regular file that its owner may write and everyone may
      // read.
      expected.push_back("1 0 100644 " + std::to_string(c.size) + " " + LocalTime(modified) + " " +
                         c.name);
    }
    zip.Finish();
    file << zip.Take();
    ASSERT_TRUE(file.good());
  }

  // The archive ends with its end of central directory record (22 bytes without a comment): no
  // padding after it.
  const std::string archive = ReadFile(zipPath);
  // Guards the subtraction below, which would wrap round for a shorter archive.
  ASSERT_GE(archive.size(), 22U);
  EXPECT_EQ(archive.substr(archive.size() - 22, 4), "PK\x05\x06");

  const CommandResult test = RunCommand("unzip -tqq " + Quoted(zipPath) + " 2>&1");
  EXPECT_EQ(test.status, 0) << test.output;

  const fs::path outDir = temp.path() / "out";
  // The UTF-8 locale lets unzip create the accented names as they are, so that they are found
  // again by the same bytes.
  const CommandResult extract =
      RunCommand("LC_ALL=C.UTF-8 unzip -qq " + Quoted(zipPath) + " -d " + Quoted(outDir) + " 2>&1");
  ASSERT_EQ(extract.status, 0) << extract.output;
  std::size_t extracted = 0;
  for (const auto& item : fs::directory_iterator(outDir)) {
    if (item.is_regular_file()) {
      ++extracted;
    }
  }
  // The comparison below looks only for expected names; the count also shows an extra file, or an
  // empty entry that is missing and would read back as empty.
  EXPECT_EQ(extracted, std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string back = ReadFile(outDir / cases[i].name);
    EXPECT_EQ(back.size(), contents[i].size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(back == contents[i]);
  }

  const fs::path reader = temp.path() / "read.py";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before Python starts.
  std::ofstream(reader) << kPythonReader;
  const CommandResult python =
      RunCommand("/usr/bin/python3 " + Quoted(reader) + " " + Quoted(zipPath));
  ASSERT_EQ(python.status, 0) << python.output;
  std::vector<std::string> lines;
  std::istringstream output(python.output);
  for (std::string line; std::getline(output, line);) {
    lines.push_back(line);
  }
  EXPECT_EQ(lines, expected);
}

// Sends 32 MiB through in 128 pieces of 256 KiB and limits each Take to 1 MiB, so a stream that
// collects the whole entry first fails.
TEST(ZipStream, TakesStaySmallWhileALargeEntryIsWritten) {
  constexpr std::size_t kEntry = 32 * 1024 * 1024;
  constexpr std::size_t kPiece = 256 * 1024;
  constexpr std::size_t kMostTaken = 1024 * 1024;
  const std::string piece = Bytes(kPiece, 7);
  ZipStream zip;
  zip.Begin("large.jpg", std::nullopt, 1'700'000'000);
  std::size_t takenWhileWriting = 0;
  std::size_t largestTake = 0;
  for (std::size_t written = 0; written < kEntry; written += kPiece) {
    zip.Write(piece);
    const std::size_t taken = zip.Take().size();
    takenWhileWriting += taken;
    largestTake = std::max(largestTake, taken);
  }
  zip.Finish();
  largestTake = std::max(largestTake, zip.Take().size());
  EXPECT_LE(largestTake, kMostTaken);
  // The entry's bytes left as they were written, not at its end.
  EXPECT_GE(takenWhileWriting, kEntry);
}

// There is nothing to expect after each use: the test is that the destructor, run at the end of
// every round, copes with the state left behind.
TEST(ZipStream, DestroyedWithoutFinish) {
  struct Case {
    const char* name;
    void (*use)(ZipStream&);
  } cases[] = {
      {"nothing written", [](ZipStream&) {}},
      {"an entry of unknown size half written",
       [](ZipStream& zip) {
         zip.Begin("a.jpg", std::nullopt, 0);
         zip.Write(Bytes(100'000, 1));
         // Empties the stream halfway, so it is destroyed with part of the entry handed out and
         // part not yet taken.
         zip.Take();
         zip.Write(Bytes(100'000, 2));
       }},
      {"an entry short of its size",
       [](ZipStream& zip) {
         zip.Begin("a.jpg", 10, 0);
         zip.Write(Bytes(4, 1));
       }},
      {"after a failure",
       [](ZipStream& zip) {
         zip.Begin("a.jpg", 10, 0);
         EXPECT_THROW(zip.Write(Bytes(11, 1)), std::runtime_error);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipStream zip;
    c.use(zip);
  }
}

// Too many bytes show in the Write that passes the size, as 6 + 6 = 12 does for 10, while too few
// show only when the next Begin or Finish ends the entry.
TEST(ZipStream, EntryOfKnownSizeGetsExactlyItsBytes) {
  struct Case {
    const char* name;
    void (*misuse)(ZipStream&);
  } cases[] = {
      {"more bytes", [](ZipStream& zip) { zip.Write(Bytes(11, 1)); }},
      {"more bytes over two writes",
       [](ZipStream& zip) {
         zip.Write(Bytes(6, 1));
         zip.Write(Bytes(6, 2));
       }},
      {"fewer bytes, then the next entry",
       [](ZipStream& zip) {
         zip.Write(Bytes(9, 1));
         zip.Begin("b.jpg", std::nullopt, 0);
       }},
      {"fewer bytes, then the end",
       [](ZipStream& zip) {
         zip.Write(Bytes(9, 1));
         zip.Finish();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipStream zip;
    zip.Begin("a.jpg", 10, 0);
    // A wrong size is a runtime_error and a call on a broken stream a logic_error. Neither derives
    // from the other, so the two checks cannot be confused.
    EXPECT_THROW(c.misuse(zip), std::runtime_error);
    // The archive is broken: nothing more goes in.
    EXPECT_THROW(zip.Begin("c.jpg", std::nullopt, 0), std::logic_error);
  }
}

TEST(ZipStream, NothingGoesInAfterFinish) {
  ZipStream zip;
  // A Write without an open entry is refused but does no lasting harm: the Begin that follows
  // still works.
  EXPECT_THROW(zip.Write("x"), std::logic_error);
  zip.Begin("a.jpg", std::nullopt, 0);
  zip.Write("x");
  zip.Finish();
  EXPECT_FALSE(zip.Take().empty());
  EXPECT_THROW(zip.Begin("b.jpg", std::nullopt, 0), std::logic_error);
  EXPECT_THROW(zip.Write("x"), std::logic_error);
  EXPECT_THROW(zip.Finish(), std::logic_error);
  // The Take above emptied the stream, so this shows that the refused calls added no bytes.
  EXPECT_TRUE(zip.Take().empty());
}

TEST(ZipStream, NameThatIsNotUtf8TextIsRefused) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of each literal; as a plain C string, the name with the zero
  // byte would end after "a" and be valid.
  const std::string_view names[] = {
      ""sv,
      "a\0b.jpg"sv,
      "\xff.jpg"sv,             // never in UTF-8
      "\xc3(.jpg"sv,            // lead byte without its continuation
      "caf\xc3"sv,              // cut at the end
      "\xc0\xaf.jpg"sv,         // overlong "/"
      "\xed\xa0\x80.jpg"sv,     // a surrogate
      "\xf4\x90\x80\x80.jpg"sv, // past U+10FFFF
  };
  // All names go to the same stream, since a refused name, unlike a wrong size, must leave it
  // usable.
  ZipStream zip;
  for (const std::string_view name : names) {
    EXPECT_THROW(zip.Begin(name, std::nullopt, 0), std::invalid_argument)
        << testing::PrintToString(name);
  }
  EXPECT_TRUE(zip.Take().empty());
  // The archive goes on.
  zip.Begin("\xf0\x9f\x93\xb7 ok.jpg", 1, 0);
  zip.Write("x");
  zip.Finish();
  EXPECT_FALSE(zip.Take().empty());
}

} // namespace
} // namespace picgallery
