// How the edge's start-up turns the validated HTTPS arguments into a
// transport: the development certificate (when asked for) in a private
// temporary directory that lives as long as the transport, the server and
// client records, and the transport itself.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "edge/transport/https/config.hpp"
#include "edge/transport/https/https_transport.hpp"

namespace orvim::edge::transport::https {

// A directory removed with everything in it when the last holder lets go.
class TempDirectory {
 public:
  // Creates "<system temp>/orvim-dev-cert-XXXXXX" with mode 0700. Error: the
  // system's text.
  static Result<std::shared_ptr<TempDirectory>, std::string> create();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDirectory(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

struct StartedHttps {
  std::shared_ptr<HttpsTransport> transport;
  std::shared_ptr<TempDirectory> dev_cert_dir;  // held for the edge's life; none without development mode
};

// The host named by the development certificate: the listen address's IP,
// or "localhost" for 0.0.0.0 and ::.
std::string dev_cert_host(const SocketAddress& listen_addr);

// Steps 2 to 5 of start-up (the arguments were validated by
// HttpsInitParams::parse). Errors, as start-up reports them: "dev-cert
// tmpdir: {}", "mint_dev_self_signed_pair: {}", "HttpsTransport::new: {}".
// The bearer check is on exactly when a bearer secret was given; mutual TLS
// resolves client certificates through `key_source`. With neither, the
// server refuses to start unless `params.allow_unauthenticated` (the route
// is never open by accident).
Result<StartedHttps, std::string> assemble_https_transport(const HttpsInitParams& params, std::string_view key_id,
                                                           std::shared_ptr<VerifyKeySource> key_source);

}  // namespace orvim::edge::transport::https
