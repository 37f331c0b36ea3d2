// Fuzz target for the federation record readers. The first byte picks the
// reader (the replicated wrappers, then the host-facing records), the rest is
// the JSON text. Whatever reads must carry no partial
// state: its written form reads back to an equal record, writing that again
// gives the same bytes, and its row hash is independent of its stored hash.
// A refusal must carry a position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "persist/federation/records/attestation.hpp"
#include "persist/federation/records/cohort.hpp"
#include "persist/federation/records/goal.hpp"
#include "persist/federation/records/groups.hpp"
#include "persist/federation/records/identity_occurrence.hpp"
#include "persist/federation/records/key_record.hpp"
#include "persist/federation/records/location_proof.hpp"
#include "persist/federation/records/listing.hpp"
#include "persist/federation/records/organization.hpp"
#include "persist/federation/records/peer_metadata.hpp"
#include "persist/federation/records/revocation.hpp"
#include "persist/federation/records/trust.hpp"

namespace {

using namespace orvim::persist::federation;

// Read is a compile-time parameter that defaults to the edge reader, so the signed wrappers name
// only their type; a record read by another function passes it explicitly, as RosterMember does.
// One reader serves both passes, so the written text must be acceptable to the same function that
// took the fuzzer's text.
template <class R, auto Read = &R::deserialize_json_edge>
void round_trip(std::string_view text) {
  auto first = Read(text);
  if (!first) {
    if (first.error().line == 0) std::abort();
    return;
  }
  const std::string written = first->write_json();
  auto second = Read(written);
  // The test for a failed second read comes first, since only a successful result may be
  // dereferenced.
  if (!second || !(*second == *first)) std::abort();
  // Equal records could still be written differently, for instance if equality passed over a
  // field; comparing the two texts catches that.
  if (second->write_json() != written) std::abort();
}

// R needs a persist_row_hash that text can be appended to and a compute_persist_row_hash method.
// The edit is made on a copy, so the caller's record stays as it was read.
template <class R>
void hash_is_stable(const R& record) {
  R other = record;
  // Appending, rather than assigning a fixed value, makes the stored hash differ from the original
  // whatever it held, even when it was empty.
  other.persist_row_hash += "x";
  if (other.compute_persist_row_hash() != record.compute_persist_row_hash()) std::abort();
}

// For records without a writer: reading must not fail without a position.
template <class R>
void read_only(std::string_view text) {
  // The record itself is dropped; only the error of a refused text is looked at.
  auto r = R::deserialize_json(text);
  if (!r && r.error().line == 0) std::abort();
}

// W is the signed wrapper and inner picks out the record that carries the row hash. The lambdas
// return that record by value, and the temporary lives until hash_is_stable returns.
template <class W, class Get>
void round_trip_hashed(std::string_view text, Get inner) {
  round_trip<W>(text);
  // The text is read a second time because round_trip keeps its record to itself. A refusal needs
  // no handling here, having been checked for a position already.
  if (auto w = W::deserialize_json_edge(text)) hash_is_stable(inner(*w));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without this guard data[0] would be read out of bounds and size - 1 would wrap round to a huge
  // length.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder runs from 0 to 27, so byte 28 picks case 0 again and byte 255 picks case 3 (255
  // - 9 * 28). A new case needs a larger modulus, or it can't be reached; changing the modulus
  // also changes which reader existing corpus inputs select.
  switch (data[0] % 28) {
    case 0: round_trip_hashed<SignedKeyRecord>(text, [](const auto& w) { return w.record; }); break;
    case 1: round_trip_hashed<SignedAttestation>(text, [](const auto& w) { return w.attestation; }); break;
    case 2: round_trip_hashed<SignedRevocation>(text, [](const auto& w) { return w.revocation; }); break;
    case 3: round_trip_hashed<SignedIdentityOccurrence>(text, [](const auto& w) { return w.identity_occurrence; }); break;
    case 4: round_trip_hashed<SignedFamily>(text, [](const auto& w) { return w.family; }); break;
    case 5: round_trip_hashed<SignedCommunity>(text, [](const auto& w) { return w.community; }); break;
    case 6:
      round_trip_hashed<SignedIdentityOccurrenceRevocation>(
          text, [](const auto& w) { return w.identity_occurrence_revocation; });
      break;
    case 7:
      round_trip_hashed<SignedFamilyMembershipRevocation>(text,
                                                          [](const auto& w) { return w.family_membership_revocation; });
      break;
    case 8:
      round_trip_hashed<SignedCommunityMembershipRevocation>(
          text, [](const auto& w) { return w.community_membership_revocation; });
      break;
    case 9: round_trip_hashed<SignedLocationProof>(text, [](const auto& w) { return w.location_proof; }); break;
    case 10: round_trip_hashed<SignedOrganization>(text, [](const auto& w) { return w.organization; }); break;
    case 11: round_trip_hashed<SignedOrgMembership>(text, [](const auto& w) { return w.org_membership; }); break;
    case 12: round_trip_hashed<SignedPartnerRecord>(text, [](const auto& w) { return w.partner_record; }); break;
    case 13: round_trip<RosterMember, &RosterMember::deserialize_json>(text); break;
    case 14: round_trip<LocalAttestationInput, &LocalAttestationInput::deserialize_json>(text); break;
    case 15: round_trip<EmitAttestationInput, &EmitAttestationInput::deserialize_json>(text); break;
    case 16: {
      round_trip<Goal, &Goal::deserialize_json>(text);
      // The hash is computed only to exercise the code on whatever goal was read; its value is not
      // compared with anything.
      if (auto g = Goal::deserialize_json(text)) static_cast<void>(g->compute_persist_row_hash());
      break;
    }
    case 17: round_trip<TrustGrant, &TrustGrant::deserialize_json>(text); break;
    case 18: round_trip<TrustRow, &TrustRow::deserialize_json>(text); break;
    case 19: {
      round_trip<PeerMetadataRow, &PeerMetadataRow::deserialize_json>(text);
      // This row carries its stored hash directly, so it goes to hash_is_stable without a function
      // to unwrap it.
      if (auto p = PeerMetadataRow::deserialize_json(text)) hash_is_stable(*p);
      break;
    }
    case 20: round_trip<AddPeerRecordPayload, &AddPeerRecordPayload::deserialize_json>(text); break;
    case 21: round_trip<FederationKeyCursor, &FederationKeyCursor::deserialize_json>(text); break;
    case 22: round_trip<AttestationCursor, &AttestationCursor::deserialize_json>(text); break;
    case 23: round_trip<RevocationCursor, &RevocationCursor::deserialize_json>(text); break;
    case 24: round_trip<TrustFilter, &TrustFilter::deserialize_json>(text); break;
    case 25:
      // Each reader gets the same text, whether or not the one before accepted it.
      read_only<AttestationFilter>(text);
      read_only<RevocationFilter>(text);
      read_only<FederationKeyFilter>(text);
      break;
    case 26:
      read_only<FederationDirectoryFilter>(text);
      read_only<GoalsFilter>(text);
      break;
    // Only remainder 27 lands here.
    default:
      read_only<RevokeSpec>(text);
      read_only<WireBallot>(text);
      break;
  }
  return 0;
}
