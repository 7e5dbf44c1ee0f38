/*
 * Starts and stops the simulator. Start loads the signing key, picks the PIN, builds an optional
 * TLS context and binds the listener. It then creates the hub with the announced relay URL and
 * runs one io_context on a thread of its own. The listener, the hub and that thread share Impl,
 * and calls from other threads reach the hub through RunOnIo. Stop drops the listener, shuts the
 * hub down with a grace period and joins the thread. The destructor calls Stop, and the stopped
 * flag makes later Stop and EndAllSessions calls return at once.
 */
#include "switchboard_sim/simulator.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "support/certificates.h"
#include "switchboard_sim/connections.h"
#include "switchboard_sim/hub.h"
#include "switchboard_sim/token.h"
#include "udp_server/asio_endpoint.h"

namespace switchboard_sim {

namespace net = boost::asio;
namespace ssl = net::ssl;

namespace {

// The grace period Stop passes to Hub::Shutdown, the time sessions get to close.
constexpr auto kCloseGrace = std::chrono::milliseconds(1000);

// Reads the whole file in binary mode, so the key is every byte the file holds, including a
// trailing newline.
common::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail(common::Errorf("cannot read {}", path));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes to path plus ".tmp" and then renames that file over path, so a reader polling for the
// file sees either no file or the whole text rather than a half-written one.
common::Status WriteAtomically(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return common::Fail(common::Errorf("cannot write {}", temp));
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec)
    return common::Fail(common::Errorf("cannot rename {} to {}: {}", temp, path, ec.message()));
  return common::Ok();
}

// Returns a null context, meaning plain HTTP, when neither TLS nor CertFile is set. The TLS flag
// wins over CertFile. Asio throws on a bad certificate or key file, and the exception becomes an
// error.
common::Result<std::unique_ptr<ssl::context>> MakeTLS(const Options& options) {
  if (!options.TLS && options.CertFile.empty()) return nullptr;
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  try {
    if (options.TLS) {
      test_support::InstallSelfSignedCertificate(*tls);
    } else {
      tls->use_certificate_chain_file(options.CertFile);
      tls->use_private_key_file(options.CertKeyFile, ssl::context::pem);
    }
  } catch (const std::exception& e) {
    return common::Fail(common::Errorf("TLS certificate: {}", e.what()));
  }
  return tls;
}

}  // namespace

// Members are destroyed in reverse order, so the listener, which is given tls.get(), goes before
// tls, and io outlives everything built on it.
struct Simulator::Impl {
  net::io_context io;
  std::unique_ptr<ssl::context> tls;
  std::shared_ptr<Hub> hub;
  std::shared_ptr<Listener> listener;
  std::thread thread;
  std::string base_url;
  std::string pin;
  std::uint16_t port = 0;
  bool stopped = false;

  // Runs fn on the io thread and blocks until it has run. fn and the promise are captured by
  // reference, which works only because this call waits. Call it only while the io thread runs and
  // never from that thread, or the wait never ends.
  template <class Fn>
  void RunOnIo(Fn fn) {
    std::promise<void> done;
    net::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
};

common::Result<std::unique_ptr<Simulator>> Simulator::Start(Options options, LogFn log) {
  auto impl = std::make_unique<Impl>();
  std::string key;
  if (options.KeyFile.empty()) {
    key = RandomKey();
  } else {
    auto text = ReadFile(options.KeyFile);
    if (!text) return common::Fail(common::Wrap(text.error(), "--key-file"));
    if (text->empty()) return common::Fail(common::Error("--key-file: the key file is empty"));
    key = std::move(*text);
  }
  // An empty PIN option gets a random six-digit PIN.
  impl->pin = options.PIN.empty() ? RandomPIN() : options.PIN;
  auto tls = MakeTLS(options);
  if (!tls) return common::Fail(tls.error());
  impl->tls = std::move(*tls);

  // The tokens carry the relay's URL, so the port is bound before the hub is made.
  const auto endpoint = udp_server::ToAsio(options.Listen);
  const net::ip::tcp::endpoint listen(endpoint.address(), endpoint.port());
  // Copied here because options is moved into the hub below.
  const std::string ready_file = options.ReadyFile;
  impl->listener = std::make_shared<Listener>(impl->io, impl->tls.get());
  if (auto open = impl->listener->Open(listen); !open) return common::Fail(open.error());
  // With port 0 in Listen the system picks the port, and Port reports the one actually bound,
  // which the URL and the tokens need.
  impl->port = impl->listener->Port();
  const std::string scheme = impl->tls ? "https" : "http";
  impl->base_url = fmt::format("{}://{}", scheme,
                               udp_server::UDPEndpoint{options.Listen.Address, impl->port, {}});
  // A relay host of its own lets the client resolve the name (through a proxy, a hosts file).
  std::string announced = options.RelayHost.empty()
                              ? impl->base_url
                              : fmt::format("{}://{}:{}", scheme, options.RelayHost, impl->port);
  auto line = [log = std::move(log)](std::string text) {
    if (log) log(text);
  };
  impl->hub = std::make_shared<Hub>(impl->io, std::move(options), std::move(key), impl->pin,
                                    std::move(announced), line);
  // Each failure after Open drops the listener before the error is returned.
  if (auto started = impl->hub->Start(); !started) {
    impl->listener->Drop();
    return common::Fail(started.error());
  }
  // Written only after the hub has started, so the file's appearance means setup got this far. It
  // is written before Serve and before the io thread starts.
  if (!ready_file.empty()) {
    if (auto written = WriteAtomically(ready_file, impl->base_url + "\n"); !written) {
      impl->listener->Drop();
      return common::Fail(common::Wrap(written.error(), "--ready-file"));
    }
  }
  impl->listener->Serve(impl->hub);
  // Only this thread runs io, and it ends once io runs out of work, which Stop brings about. An
  // exception from a handler is logged, and run is called again.
  impl->thread = std::thread([io = &impl->io, hub = impl->hub.get()] {
    // A fault in one handler must not end the simulator.
    for (;;) {
      try {
        io->run();
        return;
      } catch (const std::exception& e) {
        hub->LogLine(fmt::format("PANIC RECOVERED: {}", e.what()));
      }
    }
  });
  // The constructor is private, so Start is the only way to get a Simulator.
  return std::unique_ptr<Simulator>(new Simulator(std::move(impl)));
}

Simulator::Simulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Simulator::~Simulator() {
  Stop();
}

const std::string& Simulator::BaseURL() const {
  return impl_->base_url;
}

const std::string& Simulator::PIN() const {
  return impl_->pin;
}

std::uint16_t Simulator::Port() const {
  return impl_->port;
}

void Simulator::EndAllSessions() {
  // After Stop the io thread has ended, and RunOnIo would wait forever.
  if (impl_->stopped) return;
  impl_->RunOnIo([&] { impl_->hub->End(""); });
}

void Simulator::Stop() {
  if (impl_->stopped) return;
  // Setting the flag first makes a second call, such as the destructor's after an explicit Stop,
  // return at once.
  impl_->stopped = true;
  impl_->RunOnIo([&] {
    impl_->listener->Drop();
    impl_->hub->Shutdown(kCloseGrace);
  });
  // Once every connection has closed (or been dropped after the grace) the thread runs dry.
  impl_->thread.join();
}

}  // namespace switchboard_sim
