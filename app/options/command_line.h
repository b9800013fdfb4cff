// How picserverd, picclient and picgallery read their command lines: getopt_long once, the rules
// for ports, addresses and numbers once, and one way to tell a bad command line.
//
// A bad command line is a CommandLineError whose text names the problem; the program writes it
// with BadUse: "PROGRAM: problem", then its usage line, on standard error, and ends with code 2.
// The problems are in the user's language (app/options/messages.h); the texts below are their
// English.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace picserver::options {

inline constexpr int kExitBadUse = 2;

// A bad command line; what() is the problem without the program's name.
class CommandLineError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One option a program takes.
struct Option {
  const char* name; // the long name, without "--"
  int id;           // handed to the caller for every use of the option
  bool takesValue = false;
  char letter = 0; // a short form ("-o"), or none
};

// Reads argv[1..argc) with getopt_long: "--name VALUE", "--name=VALUE", a long name shortened
// while unambiguous ("--im"), short forms ("-o FILE", "-oFILE", "-fo FILE"), and "--" ending the
// options.  Calls take(id, value) for every option in the order given (value empty for an option
// without one) and returns the other arguments (operands) in their order, wherever they stood.
// Throws CommandLineError for an unknown option, an option without its value (or with an empty
// one) and a value given to an option that takes none, or whatever take throws.
std::vector<std::string> Read(int argc, char** argv, std::span<const Option> options,
                              const std::function<void(int id, const std::string& value)>& take);

// Throws "unexpected argument 'FIRST'" unless operands is empty.
void NoOperands(const std::vector<std::string>& operands);

// Writes "program: problem" and the usage line to standard error; returns kExitBadUse.
int BadUse(std::string_view program, std::string_view usage, std::string_view problem);

// Writes the usage line, then help (which starts with an empty line), to standard output.
void PrintHelp(std::string_view usage, std::string_view help);

// Builds the problem "OPTION: PROBLEM".
CommandLineError OptionProblem(std::string_view option, const std::string& problem);

// Builds the problem "OPTION: " and `format` with the value for its one "%s":
// BadValue("--images", _("'%s' does not exist"), text).
CommandLineError BadValue(std::string_view option, const char* format, const std::string& value);

// What a port of 0 means for an option.
enum class PortZero {
  Refused,       // a client names a server's port: 1 to 65535
  KnownPortOnly, // a service clients find by its port: 1 to 65535, 0 refused with that reason
  AnyFreePort,   // a listener that may take any free port: 0 to 65535
};

// A port number: decimal digits only.  Problems: "OPTION: 'TEXT' is not a port number",
// "OPTION: 'TEXT' is out of range (1 to 65535)" ("0 to 65535" with AnyFreePort), and with
// KnownPortOnly "OPTION: 0 is refused: the service needs a known port".
std::uint16_t Port(std::string_view option, const std::string& text, PortZero zero);

// A whole number from low to high, written in decimal with an optional "-".  Problems:
// "OPTION: 'TEXT' is not a number", "OPTION: 'TEXT' is out of range (LOW to HIGH[, NOTE])".
long long Number(std::string_view option, const std::string& text, long long low, long long high,
                 std::string_view rangeNote = {});

// One dotted IPv4 address, the only kind a listening socket here is bound to.  Problems:
// "OPTION: 'TEXT' is a host name; give one IPv4 address such as 127.0.0.1",
// "OPTION: 'TEXT' is not an IPv4 address".
std::string Ipv4Address(std::string_view option, const std::string& text);

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// "HOST:PORT" where a client names a server: HOST a name or address (not empty), PORT 1 to 65535.
// Problems: "OPTION: 'TEXT' is not HOST:PORT", "OPTION: the port of 'TEXT' is out of range
// (1 to 65535)".
Endpoint ServerEndpoint(std::string_view option, const std::string& text);

// What a client's "--server" names: a server at HOST:PORT, or one announced on the network under
// an instance name.
struct ServerOrName {
  Endpoint endpoint; // when name is empty
  std::string name;  // the instance name ("Pictures on hosta"), when it is one
};

// "HOST:PORT" as ServerEndpoint reads it, for any text that holds a ":" (so that a bad port is
// refused as everywhere else); any other text is an instance name, 1 to 63 bytes (one DNS label).
// Problems: those of ServerEndpoint, and "OPTION: 'TEXT' is not HOST:PORT, and too long for a
// server's name (at most 63 bytes)".
ServerOrName ServerOrAnnouncedName(std::string_view option, const std::string& text);

// "ADDR:PORT" where a listener is bound: ADDR as Ipv4Address takes it, PORT 0 to 65535 (0: any
// free port).  Problems: "OPTION: 'TEXT' is not ADDR:PORT", "OPTION: the port of 'TEXT' is out of
// range (0 to 65535)", and those of Ipv4Address for ADDR.
Endpoint ListenEndpoint(std::string_view option, const std::string& text);

} // namespace picserver::options
