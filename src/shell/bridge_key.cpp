/*
 * Makes the bridge key, compares keys, and writes owner-only files. The write goes to a temporary
 * file beside the target and is then renamed into place.
 */
#include "shell/bridge_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/owner_file.h"
#include "common/text.h"

namespace shell {
namespace {

common::Error SystemError(std::string_view what, const std::string& path, int code) {
  return common::Errorf("{} {}: {}", what, path, std::strerror(code));
}

}  // namespace

std::string NewBridgeKey() {
  std::array<std::uint8_t, 16> bits{};
  // RAND_bytes returns 1 on success; on any failure this throws instead of returning a key. 16
  // bytes give 32 hex digits.
  if (RAND_bytes(bits.data(), static_cast<int>(bits.size())) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
  return common::HexLower(bits);
}

bool SameKey(std::string_view a, std::string_view b) {
  // Lengths are compared openly first, and only the contents are compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

common::Status WriteOwnerOnlyFile(const std::string& path, std::string_view text) {
  auto temporary = common::CreateTemporaryBeside(path);
  if (!temporary) return common::Fail(common::Wrap(temporary.error(), "cannot write " + path));
  // Removes the temporary before reporting, with the temporary's path in the message.
  const auto fail = [&](int code) {
    ::unlink(temporary->path.c_str());
    return common::Fail(SystemError("cannot write", temporary->path.string(), code));
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(temporary->fd, rest.data(), rest.size());
    // A short write removes the bytes written and loops for the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may change it.
      const int code = errno;
      ::close(temporary->fd);
      return fail(code);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(temporary->fd) != 0) return fail(errno);
  if (::rename(temporary->path.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary->path.c_str());
    return common::Fail(SystemError("cannot write", path, code));
  }
  return common::Ok();
}

}  // namespace shell
