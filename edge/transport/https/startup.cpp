// Start-up assembly of the HTTPS transport.
#include "edge/transport/https/startup.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "edge/transport/https/pem.hpp"

namespace orvim::edge::transport::https {

namespace {

// The development key must not outlive the process: a host that exits
// without dropping its edge (an Edge held until interpreter exit, a plain
// exit() from C) never runs the destructor, so the folders still open are
// also removed by an exit hook. Never destroyed, so the hook can run after
// static destructors.
struct LiveDirs {
  std::mutex mu;
  std::set<std::string> paths;
};

LiveDirs& live_dirs() {
  static auto* dirs = new LiveDirs;
  return *dirs;
}

void remove_live_dirs_at_exit() {
  LiveDirs& d = live_dirs();
  const std::lock_guard lock(d.mu);
  for (const auto& p : d.paths) {
    std::error_code ignored;
    std::filesystem::remove_all(p, ignored);
  }
  d.paths.clear();
}

void track(const std::string& path) {
  static std::once_flag hook;
  std::call_once(hook, [] { std::atexit(remove_live_dirs_at_exit); });
  LiveDirs& d = live_dirs();
  const std::lock_guard lock(d.mu);
  d.paths.insert(path);
}

void untrack(const std::string& path) {
  LiveDirs& d = live_dirs();
  const std::lock_guard lock(d.mu);
  d.paths.erase(path);
}

}  // namespace

Result<std::shared_ptr<TempDirectory>, std::string> TempDirectory::create() {
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return unexpected(ec.message());
  std::string tmpl = (base / "orvim-dev-cert-XXXXXX").string();
  // mkdtemp creates the directory with mode 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) return unexpected(std::string(std::strerror(errno)));
  track(tmpl);
  return std::shared_ptr<TempDirectory>(new TempDirectory(tmpl));
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  untrack(path_.string());
}

std::string dev_cert_host(const SocketAddress& listen_addr) {
  return listen_addr.unspecified() ? "localhost" : listen_addr.ip;
}

Result<StartedHttps, std::string> assemble_https_transport(const HttpsInitParams& params, std::string_view key_id,
                                                           std::shared_ptr<VerifyKeySource> key_source) {
  StartedHttps out;
  HttpServerConfig server;
  if (params.dev_self_signed) {
    auto dir = TempDirectory::create();
    if (!dir) return unexpected("dev-cert tmpdir: " + dir.error());
    out.dev_cert_dir = *dir;
    auto pair = mint_dev_self_signed_pair(out.dev_cert_dir->path(), key_id, dev_cert_host(params.listen_addr));
    if (!pair) return unexpected("mint_dev_self_signed_pair: " + pair.error().display());
    server.tls_cert_path = pair->cert_path;
    server.tls_key_path = pair->key_path;
  } else {
    server.tls_cert_path = params.tls_cert_path;
    server.tls_key_path = params.tls_key_path;
  }
  if (params.bearer_secret) server.bearer = BearerSettings{std::nullopt, key_source};
  server.listen_addr = params.listen_addr;
  if (params.mtls_required) server.directory = key_source;
  server.mtls_required = params.mtls_required;
  server.dev_self_signed = params.dev_self_signed;
  server.allow_unauthenticated = params.allow_unauthenticated;
  if (auto env = limits_from_environment(server.limits); !env) return unexpected("HttpsTransport::new: " + env.error());
  auto transport = HttpsTransport::create(std::move(server), HttpsClientConfig{}, {});
  if (!transport) return unexpected("HttpsTransport::new: " + transport.error().display());
  out.transport = std::move(*transport);
  return out;
}

}  // namespace orvim::edge::transport::https
