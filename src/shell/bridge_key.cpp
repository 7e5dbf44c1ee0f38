#include "shell/bridge_key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/text.h"

namespace shell {
namespace {

common::Error SystemError(std::string_view what, const std::string& path, int code) {
  return common::Errorf("{} {}: {}", what, path, std::strerror(code));
}

}  // namespace

std::string NewBridgeKey() {
  std::array<std::uint8_t, 16> bits{};
  if (RAND_bytes(bits.data(), static_cast<int>(bits.size())) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
  return common::HexLower(bits);
}

bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

common::Status WriteOwnerOnlyFile(const std::string& path, std::string_view text) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return common::Fail(SystemError("cannot create", temporary, errno));
  // An existing file keeps its old mode through O_CREAT; make it owner-only either way.
  if (::fchmod(fd, 0600) != 0) {
    const int code = errno;
    ::close(fd);
    return common::Fail(SystemError("cannot restrict", temporary, code));
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return common::Fail(SystemError("cannot write", temporary, code));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return common::Fail(SystemError("cannot write", temporary, errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return common::Fail(SystemError("cannot write", path, errno));
  }
  return common::Ok();
}

}  // namespace shell
