#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tovra_test {

// Tests that play another local user run as nobody; CI runs as root, which can switch to it.
// The system's Python runs the program, read from its standard input: nobody may not be able
// to enter the folders of the checkout or of the caller's own Python.
inline constexpr const char* kAsNobody =
    "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -";

inline bool CanRunAsNobody() {
  return ::geteuid() == 0 &&
         std::system("command -v setpriv >/dev/null && test -x /usr/bin/python3") == 0;
}

// foreign_user.py run as nobody with the arguments given; its output read number by number.
class ForeignProgram {
 public:
  explicit ForeignProgram(const std::string& arguments)
      : out_(::popen((std::string(kAsNobody) + " " + arguments + " < " +
                      std::string(TOVRA_TEST_SUPPORT_DIR) + "/foreign_user.py")
                         .c_str(),
                     "r")) {}
  ~ForeignProgram() {
    if (out_ != nullptr) ::pclose(out_);
  }
  ForeignProgram(const ForeignProgram&) = delete;
  ForeignProgram& operator=(const ForeignProgram&) = delete;

  // The next number the program prints; -1 when it printed none.
  int ReadNumber() {
    int value = -1;
    if (out_ == nullptr || std::fscanf(out_, "%d", &value) != 1) return -1;
    return value;
  }

 private:
  FILE* out_;
};

}  // namespace tovra_test
