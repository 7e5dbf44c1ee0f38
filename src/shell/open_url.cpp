#include "shell/open_url.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

#include "shell/args.h"
#include "shell/errors.h"

namespace shell {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char want, char got) {
           return std::tolower(static_cast<unsigned char>(got)) == want;
         });
}

common::Status StartOpener(std::string target, const std::string& opener) {
  std::string program = opener;
  // g_spawn_async wants mutable char pointers, so program and target are owned strings here, and
  // both must live until the call returns.
  gchar* argv[] = {program.data(), target.data(), nullptr};
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the opener itself, so no zombie is left.
  const gboolean started =
      g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error);
  if (!started) {
    common::Error failure = common::Errorf("failed to open {}: {}", target,
                                           error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return common::Fail(std::move(failure));
  }
  return common::Ok();
}

}  // namespace

common::Status CheckBrowserURL(std::string_view url) {
  const auto refuse = [url](std::string_view why) {
    return common::Fail(
        common::Error(fmt::format("refusing to open {:?}: {}", url, why), ErrNotAllowed));
  };
  std::string_view rest;
  if (StartsWithNoCase(url, "https://")) {
    // 8 and 7 are the lengths of the matched prefixes, so rest starts right after the scheme.
    rest = url.substr(8);
  } else if (StartsWithNoCase(url, "http://")) {
    rest = url.substr(7);
  } else {
    return refuse("only http and https addresses can be opened");
  }
  // The scan covers the whole address, scheme included, so any byte up to and including space, or
  // DEL, fails.
  const auto bad = std::find_if(url.begin(), url.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
  if (bad != url.end()) return refuse("the address contains spaces or control characters");
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.front() == '@' || host.front() == ':') {
    return refuse("the address names no host");
  }
  return common::Ok();
}

common::Status OpenInBrowser(std::string_view url, const std::string& opener) {
  if (auto checked = CheckBrowserURL(url); !checked) return checked;
  return StartOpener(std::string(url), opener);
}

common::Status OpenLocalPage(const std::filesystem::path& page, const std::string& opener) {
  return StartOpener("file://" + page.string(), opener);
}

void RegisterBrowserOpenURL(MethodRegistry& registry, std::string opener) {
  registry.Register(
      std::string(kBrowserOpenURLMethod),
      Bind<std::string>(
          [opener = std::move(opener)](const std::string& url) -> common::Result<nlohmann::json> {
            if (auto opened = OpenInBrowser(url, opener); !opened) {
              return common::Fail(opened.error());
            }
            // A successful open answers the page with JSON null.
            return nullptr;
          }));
}

}  // namespace shell
