// Proofs: producing explicit proofs, and routing received ones to a local
// receipt, a local destination or link, or back along the link or reverse
// table.
//
// Payload forms: explicit 96 (full hash | signature), implicit 64
// (signature; the proof's destination is the truncated hash), link-request
// proof 96 or 99 (signature | responder X25519 key | optional 3 MTU bytes).
// A relayed link-request proof is checked against the destination's signing
// key cached from its announce: signed data = link id | X25519 key |
// signing key | signalling bytes.
#include <algorithm>

#include "orvim-crypto/ed25519.hpp"
#include "reticulum-core/transport/transport.hpp"

namespace orvim::reticulum {

// Signs packet hashes into outgoing proofs and walks each received proof through a fixed series of
// lookups, where the first match decides its fate. A proof is tried as an answer to a receipt,
// then as traffic for a local destination, then as traffic on a relayed link, and last against the
// reverse table. Storage supplies all of these records, so a proof finds its way only if they were
// stored when the proven packet or link request passed. Local results leave as events, while
// relayed proofs go out through relay_packet. A dropped proof still returns success.
TransportResult Transport::prove_packet(const Hash32& h, const DestinationHash& d, const Identity& signer,
                                        std::optional<InterfaceId> iface) {
  auto proof = signer.prove(h);
  if (!proof) return unexpected(TransportError::no_path());
  // The proof is addressed to the first 16 bytes of the proven packet's hash, not to d. That is
  // the key handle_proof later uses for implicit receipts and reverse entries; d only serves to
  // pick an interface.
  Hash16 dest;
  std::copy_n(h.begin(), 16, dest.begin());
  const Packet p = Packet::new_proof(dest, *proof);
  diag.trace_event("PROOF_GEN", [&] {
    return std::vector<DiagField>{{"for_pkt", fmt_hex_bytes(h)}, {"to_dst", d.hex()}};
  });
  InterfaceId out;
  // An interface given by the caller wins and needs no path. Without one, the proof leaves by the
  // interface stored in the path to d, and a missing path ends the call before anything is queued.
  if (iface) {
    out = *iface;
  } else if (const PathEntry* path = storage->get_path(d)) {
    out = path->receiving_interface;
  } else {
    return unexpected(TransportError::no_path());
  }
  diag.trace_event("PROOF_SEND", [&] {
    return std::vector<DiagField>{{"pkt", fmt_hex_bytes(h)}, {"iface", label(out)}};
  });
  return send_packet(p, out);
}

TransportResult Transport::handle_proof(Packet p, InterfaceId iface, const Hash32& h) {
  // Copied rather than referenced, because p is moved into an event further down while d is still
  // needed beside it.
  const DestinationHash d = p.destination_hash;
  const std::size_t len = p.payload.size();
  const bool lrproof = p.context == PacketContext::Lrproof;
  if (diag.enabled(DiagLevel::Trace))
    diag.log(DiagLevel::Trace, kTargetTransport, "handling proof dest=<{}> iface={} proof_len={}", d.hex(),
             label(iface), len);
  if (lrproof && diag.enabled(DiagLevel::Debug))
    diag.log(DiagLevel::Debug, kTargetTransport, "LRPROOF arrived dest=<{}> iface={} hops={} proof_len={}", d.hex(),
             label(iface), p.hops, len);

  // Receipt matching.
  if (len == 96 || len == 64) {
    // Length alone selects the format, so a 96-byte link-request proof is looked up here too, with
    // the start of its signature as key. A miss is no error: the proof goes on to the next
    // lookups.
    Hash16 key;
    if (len == 96) std::copy_n(p.payload.begin(), 16, key.begin());
    else key = d.bytes;
    if (const Receipt* r = storage->get_receipt(key)) {
      diag.log_fields(DiagLevel::Trace, kTargetTransport,
                      len == 96 ? "Proof matched local receipt (explicit format)"
                                : "Proof matched local receipt (implicit format)",
                      [&] { return std::vector<DiagField>{{"dest", d.hex()}}; });
      // Both formats leave as the same 96-byte layout: an implicit proof gets the 32-byte hash
      // from the receipt put before its 64 signature bytes. Matching is by hash alone, and the
      // receipt stays in storage unchanged.
      Bytes proof;
      if (len == 96) {
        proof = p.payload;
      } else {
        proof.reserve(96);
        proof.insert(proof.end(), r->full_packet_hash.begin(), r->full_packet_hash.end());
        proof.insert(proof.end(), p.payload.begin(), p.payload.end());
      }
      events.emplace_back(transport_event::ProofReceived{std::move(proof), key, r->destination_hash,
                                                         r->full_packet_hash});
      return {};
    }
  }

  // Local destination or link.
  if (is_local(d)) {
    if (diag.enabled(DiagLevel::Debug))
      diag.log(DiagLevel::Debug, kTargetTransport, "Proof for <{}> delivered to local destination on {}", d.hex(),
               label(iface));
    storage->add_packet_hash(h);
    events.emplace_back(transport_event::LocalPacket{std::move(p), d, iface, std::nullopt});
    return {};
  }

  const bool from_local = is_local_client(iface);
  const LinkId link = as_link_id(d);
  const LinkTableEntry* entry = storage->get_link_table_entry(link);
  // True when either end of the link is a local client. Such links are relayed even with transport
  // disabled, since the client reaches the network only through this node's tables.
  const bool link_local =
      entry && (is_local_client(entry->receiving_interface) || is_local_client(entry->outbound_interface));

  // The reverse table is tried when no link entry exists, and also when the relay condition below
  // fails, because a reverse entry may itself point to a local client.
  bool try_reverse = true;
  if (config.transport_enabled || from_local || link_local) {
    if (!entry) {
      if (lrproof && diag.enabled(DiagLevel::Debug))
        diag.log(DiagLevel::Debug, kTargetTransport, "LRPROOF for <{}> on {}: no link_table entry found", d.hex(),
                 label(iface));
    } else {
      try_reverse = false;
      if (lrproof && diag.enabled(DiagLevel::Debug))
        diag.log(DiagLevel::Debug, kTargetTransport,
                 "LRPROOF link_table hit dest=<{}> iface={} hops={} entry(next_hop={} remaining={} recv={} hops={})",
                 d.hex(), label(iface), p.hops, label(entry->outbound_interface), entry->remaining_hops,
                 label(entry->receiving_interface), entry->hops);
      InterfaceId out;
      // A proof must enter by one side of the link and leaves by the other. Its hop count must
      // equal the one stored for the entry side: with remaining_hops 3, a proof from the outbound
      // side passes at 3 and is dropped at 2 or 4. Despite the log wording, this applies to every
      // proof on the link.
      if (iface == entry->outbound_interface) {
        if (p.hops != entry->remaining_hops) {
          diag.log_fields(DiagLevel::Debug, kTargetTransport, "Dropped LRPROOF, hop count mismatch (remaining_hops)",
                          [&] {
                            return std::vector<DiagField>{{"dest", d.hex()},
                                                          {"packet_hops", std::to_string(p.hops)},
                                                          {"remaining_hops", std::to_string(entry->remaining_hops)}};
                          });
          ++packets_dropped;
          return {};
        }
        out = entry->receiving_interface;
      } else if (iface == entry->receiving_interface) {
        if (p.hops != entry->hops) {
          diag.log_fields(DiagLevel::Debug, kTargetTransport, "Dropped LRPROOF, hop count mismatch (taken hops)", [&] {
            return std::vector<DiagField>{
                {"dest", d.hex()}, {"packet_hops", std::to_string(p.hops)}, {"entry_hops", std::to_string(entry->hops)}};
          });
          ++packets_dropped;
          return {};
        }
        out = entry->outbound_interface;
      } else {
        // An interface on neither side gives no onward direction, so the proof ends here, without
        // counting in packets_dropped.
        if (diag.enabled(DiagLevel::Debug))
          diag.log(DiagLevel::Debug, kTargetTransport,
                   "Dropped proof for <{}> on {}, unknown link direction (next_hop={}, recv={})", d.hex(),
                   label(iface), label(entry->outbound_interface), label(entry->receiving_interface));
        return {};
      }

      if (lrproof) {
        // This must come before the slicing below, which reads up to offset 96 and would run past
        // the end of a shorter payload.
        if (len != 96 && len != 99) {
          diag.log_fields(DiagLevel::Warn, kTargetTransport, "Dropped LRPROOF, malformed proof size", [&] {
            return std::vector<DiagField>{{"dest", d.hex()}, {"len", std::to_string(len)}};
          });
          ++packets_dropped;
          return {};
        }
        if (entry->destination_signing_key) {
          const Key32& key = *entry->destination_signing_key;
          if (!ed25519_public_key_valid(key)) {
            diag.log_fields(DiagLevel::Warn, kTargetTransport, "Dropped LRPROOF, malformed Ed25519 key",
                            [&] { return std::vector<DiagField>{{"dest", d.hex()}}; });
            ++packets_dropped;
            return {};
          }
          // The order of the parts must match what the responder signed, byte for byte. The result
          // is 16 + 32 + 32 = 80 bytes for a 96-byte proof, where the last insert adds nothing,
          // and 83 for a 99-byte one.
          Bytes signed_data;
          signed_data.reserve(16 + 32 + 32 + 3);
          signed_data.insert(signed_data.end(), d.bytes.begin(), d.bytes.end());
          signed_data.insert(signed_data.end(), p.payload.begin() + 64, p.payload.begin() + 96);
          signed_data.insert(signed_data.end(), key.begin(), key.end());
          signed_data.insert(signed_data.end(), p.payload.begin() + 96, p.payload.end());
          auto ok = crypto::verify_ed25519(key, signed_data, ByteSpan(p.payload).first(64));
          // Two failures are folded together: the check could not be carried out, or it ran and
          // the signature did not match.
          if (!ok || !*ok) {
            diag.log_fields(DiagLevel::Warn, kTargetTransport, "Dropped LRPROOF, signature verification failed",
                            [&] { return std::vector<DiagField>{{"dest", d.hex()}}; });
            ++packets_dropped;
            return {};
          }
        } else {
          diag.log_fields(DiagLevel::Warn, kTargetTransport,
                          "forwarding LRPROOF without signature validation \u2014 announce not cached for link",
                          [&] { return std::vector<DiagField>{{"link_id", d.hex()}}; });
        }
      }
      // Runs only after the hop and signature tests, so a rejected proof never marks the link
      // validated. The timestamp moves on the first accepted proof only. Do not read entry after
      // this lookup, as the storage may invalidate it; out was copied beforehand for that reason.
      if (LinkTableEntry* m = storage->get_link_table_entry_mut(link); m && !m->validated) {
        m->validated = true;
        m->timestamp_ms = now();
      }
      // Link-request proofs are left out of the duplicate filter here, so this step does not make
      // a repeated one look already seen.
      if (!lrproof) storage->add_packet_hash(h);
      if (diag.enabled(DiagLevel::Debug))
        diag.log(DiagLevel::Debug, kTargetTransport, "Proof for <{}> forwarding via link table to {}", d.hex(),
                 label(out));
      return relay_packet(out, iface, p);
    }
  } else if (lrproof && diag.enabled(DiagLevel::Debug)) {
    diag.log(DiagLevel::Debug, kTargetTransport, "LRPROOF for <{}> on {}: transport={} from_local={} for_local={}",
             d.hex(), label(iface), config.transport_enabled, from_local, link_local);
  }

  // Reverse table.
  if (try_reverse) {
    const ReverseEntry* rev = storage->get_reverse_entry(d.bytes);
    // rev may be null here when transport is enabled or the proof comes from a local client; the
    // removal below then yields nothing and the proof falls through.
    const bool usable =
        (rev && is_local_client(rev->receiving_interface)) || config.transport_enabled || from_local;
    if (usable) {
      // Removal makes the entry single use: a second proof for the same packet finds no way back.
      // The returned copy is used from here on, since rev does not outlive the removal.
      const std::optional<ReverseEntry> taken = storage->remove_reverse_entry(d.bytes);
      // The proof must come back on the interface the packet went out by, and is sent to the one
      // the packet came from.
      if (taken && iface == taken->outbound_interface) {
        if (diag.enabled(DiagLevel::Trace))
          diag.log(DiagLevel::Trace, kTargetTransport, "Proof for <{}> forwarding via reverse table to {}", d.hex(),
                   label(taken->receiving_interface));
        return relay_packet(taken->receiving_interface, iface, p);
      }
    }
  }

  // A link-addressed proof that nothing above claimed is still handed up as a local packet. Other
  // unclaimed proofs end here without an event.
  if (p.destination_type == DestinationType::LINK) {
    storage->add_packet_hash(h);
    events.emplace_back(transport_event::LocalPacket{std::move(p), d, iface, std::nullopt});
  }
  return {};
}

}  // namespace orvim::reticulum
