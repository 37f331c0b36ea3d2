// Two mesh nodes on TCP loopback with a link from the first to a destination
// of the second, and a minimal carrier that sends each envelope as one
// resource over that link (the full mesh transport is its own component).
// Shared by the mesh test and the edge benchmark; nothing here needs a test
// framework.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "edge/core/transport.hpp"
#include "reticulum-core/destination/destination.hpp"
#include "reticulum-std/driver/node.hpp"

namespace orvim::edge::testing {

namespace rns = orvim::reticulum;
namespace rstd = orvim::reticulum::std_;

template <class E>
std::optional<E> wait_for_event(rstd::ReticulumNode& n, std::chrono::milliseconds wait,
                                std::function<bool(const E&)> pred = [](const E&) { return true; }) {
  auto e = n.wait_event(
      [&](const rns::NodeEvent& ev) {
        auto* p = std::get_if<E>(&ev);
        return p && pred(*p);
      },
      wait);
  if (!e) return std::nullopt;
  return std::get<E>(*e);
}

// Sends an envelope that fits the link's MDU as one encrypted link packet
// (delivered once the packet is handed to the link's interface: the
// receiving side waits for it), a larger one as a resource (delivered once
// the sender side of the resource completes, that is once it is proved).
class LinkCarrier final : public EdgeTransport {
 public:
  LinkCarrier(rstd::ReticulumNode* node, std::optional<rns::LinkId> link) : node_(node), link_(link) {}
  std::string_view id() const override { return "mesh-link"; }
  Result<SendOutcome, TransportError> send(std::string_view, ByteSpan envelope) override {
    using namespace std::chrono_literals;
    if (!link_) return unexpected(TransportError::unreachable("no link"));
    std::lock_guard lock(mu_);
    const auto mdu = node_->link_mdu(*link_);
    if (mdu && envelope.size() <= *mdu) {
      auto sent = node_->with_node([&](rns::ProtocolNode& p) { return p.send_link_data(*link_, envelope); });
      if (!sent || !node_->submit(std::move(sent->second))) return unexpected(TransportError::io("packet not sent"));
      return SendOutcome::delivered();
    }
    // Submitted after the node lock is released: the I/O thread woken by
    // the submit takes that lock to send, and would otherwise wake only to
    // block on it and be woken once more.
    auto started = node_->with_node([&](rns::ProtocolNode& p) {
      return p.send_resource(*link_, Bytes(envelope.begin(), envelope.end()), std::nullopt, false);
    });
    if (!started || !node_->submit(std::move(started->second))) {
      return unexpected(TransportError::io("resource not started"));
    }
    if (!wait_for_event<rns::node_event::ResourceCompleted>(*node_, 30s, [](const auto& e) { return e.is_sender; })) {
      return unexpected(TransportError::timeout(30));
    }
    return SendOutcome::delivered();
  }
  Result<void, TransportError> listen(InboundSink) override { return {}; }

 private:
  rstd::ReticulumNode* node_;
  std::optional<rns::LinkId> link_;
  std::mutex mu_;
};

// The next envelope `n` receives from a LinkCarrier: a link packet's data or
// a completed incoming resource's.
inline std::optional<Bytes> wait_for_envelope(rstd::ReticulumNode& n, std::chrono::milliseconds wait) {
  auto e = n.wait_event(
      [](const rns::NodeEvent& ev) {
        if (std::holds_alternative<rns::node_event::LinkDataReceived>(ev)) return true;
        auto* r = std::get_if<rns::node_event::ResourceCompleted>(&ev);
        return r && !r->is_sender;
      },
      wait);
  if (!e) return std::nullopt;
  if (auto* d = std::get_if<rns::node_event::LinkDataReceived>(&*e)) return std::move(d->data);
  return std::move(std::get<rns::node_event::ResourceCompleted>(*e).data);
}

struct MeshPair {
  std::unique_ptr<rstd::ReticulumNode> a, b;
  rns::LinkId link;
};

// b listens on an ephemeral TCP port, a connects; a learns b's destination
// and opens a link that b accepts with resources allowed. None on failure.
inline std::optional<MeshPair> connect_mesh_pair(const std::filesystem::path& dir_a,
                                                 const std::filesystem::path& dir_b) {
  using namespace std::chrono_literals;
  const auto node = [](const std::filesystem::path& dir, rstd::InterfaceConfig iface) {
    std::filesystem::create_directories(dir);
    rstd::ReticulumNodeBuilder b;
    b.storage_path = dir;
    b.config = rstd::Config{};
    b.interfaces = {std::move(iface)};
    auto n = b.build();
    if (!n || !(*n)->start()) return std::unique_ptr<rstd::ReticulumNode>();
    return std::move(*n);
  };
  MeshPair m;
  rstd::InterfaceConfig server;
  server.type = "TCPServerInterface";
  server.listen_ip = "127.0.0.1";
  server.listen_port = 0;
  m.b = node(dir_b, server);
  if (!m.b || !m.b->tcp_server_port()) return std::nullopt;
  rstd::InterfaceConfig client;
  client.type = "TCPClientInterface";
  client.target_host = "127.0.0.1";
  client.target_port = *m.b->tcp_server_port();
  client.reconnect_interval_secs = 1;
  m.a = node(dir_a, client);
  if (!m.a) return std::nullopt;

  auto id = rns::Identity::from_private_key_bytes(m.b->identity().private_key_bytes()->view());
  auto dest = rns::Destination::create(std::move(*id), rns::Direction::IN, rns::DestinationType::SINGLE, "orvim",
                                       {"edge"});
  dest->set_accepts_links(true);
  const rns::DestinationHash d = dest->hash();
  m.b->with_node([&](rns::ProtocolNode& p) { p.register_destination(std::move(*dest)); });
  bool path = false;
  for (int i = 0; i < 20 && !path; ++i) {
    m.b->with_node([&](rns::ProtocolNode& p) { m.b->submit(std::move(*p.announce_destination(d))); });
    path = wait_for_event<rns::node_event::AnnounceReceived>(*m.a, 1s, [&](const auto& e) {
             return e.announce.destination_hash == d;
           }).has_value();
  }
  if (!path) return std::nullopt;
  m.a->with_node([&](rns::ProtocolNode& p) {
    auto r = p.open_link(d, m.b->identity().ed25519_public());
    m.link = r.link_id;
    m.a->submit(std::move(r.output));
  });
  auto req = wait_for_event<rns::node_event::LinkRequest>(*m.b, 10s);
  if (!req) return std::nullopt;
  m.b->with_node([&](rns::ProtocolNode& p) {
    m.b->submit(std::move(*p.accept_link(req->link_id)));
    p.set_resource_strategy(req->link_id, rns::resource_strategy::AcceptAll);
  });
  if (!wait_for_event<rns::node_event::LinkEstablished>(*m.a, 10s)) return std::nullopt;
  return m;
}

}  // namespace orvim::edge::testing
