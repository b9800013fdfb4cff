/*
 * Turns argv into calls back to the program, and single values into checked ports, numbers and
 * addresses. Read drives getopt_long over a table of options and hands each use to the caller's
 * take, which can pass the value on to the parsers further down. The port parsers share
 * readDigits, and a refused value is thrown as a CommandLineError built by OptionProblem or
 * BadValue. An exception from take passes straight through Read, so the options before the bad one
 * have already been taken. getopt_long keeps its state in globals, so two readings must not run at
 * once.
 */
#include "app/options/command_line.h"

#include "app/options/messages.h"

#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <getopt.h>

namespace picserver::options {
namespace {

// getopt_long's value for a long option: above every short option's character, so that optopt
// tells a long option from a short one.
constexpr int kLongBase = 0x100;

// Overflow is kept apart from bad text so that callers can report a range problem for a huge
// number and a form problem for "80x".
enum class Digits { Number, NotNumber, OutOfRange };

// Decimal digits only, nothing around them; a value beyond unsigned long is out of range.
Digits readDigits(std::string_view text, unsigned long& value) {
  // Empty text has to be caught here: from_chars would stop at the end at once, and its
  // invalid_argument would pass for a number in the last line.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) {
    return Digits::NotNumber;
  }
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Tested before the error, because from_chars runs over all the digits even when they overflow:
  // a pure number reaches end, while an overflowing one followed by "x" stops at the "x" and is
  // not a number.
  if (stop != end) {
    return Digits::NotNumber;
  }
  return error == std::errc::result_out_of_range ? Digits::OutOfRange : Digits::Number;
}

// The port of "HOST:PORT" or "ADDR:PORT"; notForm is the problem of a text of another shape
// ("'%s' is not HOST:PORT").
Endpoint splitEndpoint(std::string_view option, const std::string& text, const char* notForm,
                       PortZero zero) {
  // The last colon splits, so a host keeps any colons of its own: "::1:80" gives host "::1" and
  // port 80. A colon in first place means an empty host.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    throw BadValue(option, notForm, text);
  }
  unsigned long port = 0;
  const Digits digits = readDigits(std::string_view(text).substr(colon + 1), port);
  if (digits == Digits::NotNumber) {
    throw BadValue(option, notForm, text);
  }
  const unsigned long lowest = zero == PortZero::AnyFreePort ? 0 : 1;
  if (digits == Digits::OutOfRange || port < lowest || port > 65535) {
    throw OptionProblem(
        option, Format(_("the port of '%s' is out of range (%lu to 65535)"), text.c_str(), lowest));
  }
  return Endpoint{text.substr(0, colon), static_cast<std::uint16_t>(port)};
}

} // namespace

std::vector<std::string> Read(int argc, char** argv, std::span<const Option> options,
                              const std::function<void(int id, const std::string& value)>& take) {
  // "-": operands come back in their place as option 1, whatever POSIXLY_CORRECT says;
  // ":": a missing value is told apart from an unknown option.
  std::string shortForms = "-:";
  std::vector<option> longForms;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const Option& o = options[i];
    // The value carries the index in options, not the id: the third option gets 0x102, and
    // subtracting kLongBase finds it again. The null flag pointer makes getopt_long return this
    // value instead of storing it.
    longForms.push_back({o.name, o.takesValue ? required_argument : no_argument, nullptr,
                         kLongBase + static_cast<int>(i)});
    if (o.letter != 0) {
      shortForms += o.letter;
      if (o.takesValue) {
        shortForms += ':';
      }
    }
  }
  // getopt_long finds the end of the table by this all-zero entry.
  longForms.push_back({nullptr, 0, nullptr, 0});
  const auto byLetter = [&](int letter) -> const Option* {
    for (const Option& o : options) {
      if (o.letter != 0 && o.letter == letter) {
        return &o;
      }
    }
    return nullptr;
  };
  // How the option was written: "--name" for a long one, "-x" for a short one.
  const auto spelled = [&](int value) {
    if (value >= kLongBase) {
      return "--" + std::string(options[static_cast<std::size_t>(value - kLongBase)].name);
    }
    return "-" + std::string(1, static_cast<char>(value));
  };

  std::vector<std::string> operands;
  opterr = 0; // the problems are told by the exceptions below
  optind = 0; // 0, not 1: glibc starts afresh, also after an earlier reading
  int c = 0;
  while ((c = getopt_long(argc, argv, shortForms.c_str(), longForms.data(), nullptr)) != -1) {
    if (c == 1) {
      operands.emplace_back(optarg);
      continue;
    }
    if (c == ':') {
      throw CommandLineError(Format(_("option '%s' needs a value"), spelled(optopt).c_str()));
    }
    if (c == '?') {
      // A long option given a value it does not take, such as "--help=x", leaves its table value
      // in optopt.
      if (optopt >= kLongBase) {
        throw CommandLineError(Format(_("option '%s' takes no value"), spelled(optopt).c_str()));
      }
      if (optopt != 0) {
        throw CommandLineError(Format(_("unknown option '%s'"), spelled(optopt).c_str()));
      }
      // An unknown or ambiguous long name leaves optopt 0, so its spelling comes from argv; optind
      // has already moved past it.
      throw CommandLineError(Format(_("unknown option '%s'"), argv[optind - 1]));
    }
    // Only values put into longForms or letters put into shortForms get this far, so the lookup
    // finds an option and the pointer is used unchecked.
    const Option* given =
        c >= kLongBase ? &options[static_cast<std::size_t>(c - kLongBase)] : byLetter(c);
    const std::string value = optarg != nullptr ? optarg : "";
    // getopt_long accepts "--port=" as having a value, an empty one; refusing it here means take
    // never gets an empty value for an option that needs one.
    if (given->takesValue && value.empty()) {
      throw CommandLineError(Format(_("option '%s' needs a value"), spelled(c).c_str()));
    }
    take(given->id, value);
  }
  // getopt_long stops at "--" with optind on the argument after it, so even "-x" is an operand
  // from there on.
  for (int i = optind; i < argc; ++i) { // after "--"
    operands.emplace_back(argv[i]);
  }
  return operands;
}

void NoOperands(const std::vector<std::string>& operands) {
  if (!operands.empty()) {
    throw CommandLineError(Format(_("unexpected argument '%s'"), operands.front().c_str()));
  }
}

int BadUse(std::string_view program, std::string_view usage, std::string_view problem) {
  const std::string text =
      std::string(program) + ": " + std::string(problem) + "\n" + std::string(usage) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return kExitBadUse;
}

void PrintHelp(std::string_view usage, std::string_view help) {
  const std::string text = std::string(usage) + "\n" + std::string(help);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Returned rather than thrown, so that the throw stands at the call site and visibly ends the path
// there.
CommandLineError OptionProblem(std::string_view option, const std::string& problem) {
  return CommandLineError(std::string(option) + ": " + problem);
}

CommandLineError BadValue(std::string_view option, const char* format, const std::string& value) {
  return OptionProblem(option, Format(format, value.c_str()));
}

std::uint16_t Port(std::string_view option, const std::string& text, PortZero zero) {
  unsigned long value = 0;
  const Digits digits = readDigits(text, value);
  if (digits == Digits::NotNumber) {
    throw BadValue(option, _("'%s' is not a port number"), text);
  }
  // On overflow from_chars leaves value at 0, so the test for Number keeps a huge port from being
  // reported as 0. It comes before the range test, which would refuse 0 too but without the
  // reason.
  if (digits == Digits::Number && value == 0 && zero == PortZero::KnownPortOnly) {
    throw OptionProblem(option, _("0 is refused: the service needs a known port"));
  }
  const unsigned long lowest = zero == PortZero::AnyFreePort ? 0 : 1;
  if (digits == Digits::OutOfRange || value < lowest || value > 65535) {
    throw OptionProblem(option,
                        Format(_("'%s' is out of range (%lu to 65535)"), text.c_str(), lowest));
  }
  return static_cast<std::uint16_t>(value);
}

long long Number(std::string_view option, const std::string& text, long long low, long long high,
                 std::string_view rangeNote) {
  const std::size_t firstDigit = text.starts_with('-') ? 1 : 0;
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // The digit test refuses an empty text and a lone "-". An overflow passes this test when digits
  // fill the whole text, and is reported as out of range below.
  if (text.size() == firstDigit || !std::isdigit(static_cast<unsigned char>(text[firstDigit])) ||
      stop != end || (error != std::errc() && error != std::errc::result_out_of_range)) {
    throw BadValue(option, _("'%s' is not a number"), text);
  }
  if (error == std::errc::result_out_of_range || value < low || value > high) {
    if (rangeNote.empty()) {
      throw OptionProblem(
          option, Format(_("'%s' is out of range (%lld to %lld)"), text.c_str(), low, high));
    }
    throw OptionProblem(option, Format(_("'%s' is out of range (%lld to %lld, %s)"), text.c_str(),
                                       low, high, std::string(rangeNote).c_str()));
  }
  return value;
}

std::string Ipv4Address(std::string_view option, const std::string& text) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) == 1) {
    return text;
  }
  // Letters without a colon suggest a host name, as in "localhost"; "fe80::1" has letters too, but
  // its colons send it to the plain refusal.
  const bool hasLetter = text.find_first_of("abcdefghijklmnopqrstuvwxyz"
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos;
  if (hasLetter && text.find(':') == std::string::npos) {
    throw BadValue(option, _("'%s' is a host name; give one IPv4 address such as 127.0.0.1"), text);
  }
  throw BadValue(option, _("'%s' is not an IPv4 address"), text);
}

Endpoint ServerEndpoint(std::string_view option, const std::string& text) {
  return splitEndpoint(option, text, _("'%s' is not HOST:PORT"), PortZero::Refused);
}

ServerOrName ServerOrAnnouncedName(std::string_view option, const std::string& text) {
  if (text.find(':') != std::string::npos) {
    return ServerOrName{ServerEndpoint(option, text), {}};
  }
  constexpr std::size_t kLongestName = 63; // a DNS-SD instance name is one DNS label
  if (text.empty() || text.size() > kLongestName) {
    throw BadValue(option,
                   _("'%s' is not HOST:PORT, and too long for a server's name (at most 63 bytes)"),
                   text);
  }
  return ServerOrName{{}, text};
}

Endpoint ListenEndpoint(std::string_view option, const std::string& text) {
  Endpoint endpoint =
      splitEndpoint(option, text, _("'%s' is not ADDR:PORT"), PortZero::AnyFreePort);
  // The host is checked only after the port, so "localhost:70000" is refused for its port first.
  endpoint.host = Ipv4Address(option, endpoint.host);
  return endpoint;
}

} // namespace picserver::options
