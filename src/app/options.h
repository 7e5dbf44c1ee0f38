#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace app {

// The optional command line. With no arguments the program behaves as the plain desktop
// application: a window, the built-in switchboard and token servers.
struct Options {
  bool Browser = false;      // serve the interface on 127.0.0.1 instead of a window
  int Port = 0;              // browser mode port; 0 lets the system choose
  std::string URLFile;       // browser mode: write the start-up address here (owner-only)
  bool OpenBrowser = true;   // browser mode: open the system browser on the address
  std::string PIN;           // handed to the single-instance start-up (--pin or a PIN link)
  bool PINFromLink = false;  // any web page can open a link: its PIN asks before connecting
  std::vector<std::string> TokenServers;  // replaces the built-in token-server endpoints
  std::string SwitchboardURL;             // replaces the built-in default switchboard URL
  bool ShowVersion = false;
  bool ShowHelp = false;
};

// Parses the arguments after the program name. Accepts "--name value" and "--name=value".
common::Result<Options> ParseCommandLine(std::span<const std::string_view> args);

// Overwrites, in place, the PIN of "--pin PIN", "--pin=PIN" and a PIN link among args (the
// program's argv without its name) with asterisks: the process list shows every local user
// the command line for as long as the program runs.
void HidePIN(std::span<char*> args);

// Usage, every option with a line of help, the PIN link form and the exit statuses.
std::string HelpText(std::string_view program);

// "tovra-remote-access <version>" and, on a line of its own, the build stamp.
std::string VersionText(std::string_view version, std::string_view build_stamp);

}  // namespace app
