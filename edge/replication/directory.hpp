// The coordinator's two synchronous views of the local directory: a reader
// (the refs of a kind, the bytes behind a hash) and a writer (apply one
// record a peer delivered). Both run on the shared bridge; the bridge's
// operations already run to completion on the calling thread, so these are
// thin and remember nothing between calls.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "edge/replication/bridge.hpp"

namespace orvim::edge::replication {

class ReplicationReader {
 public:
  virtual ~ReplicationReader() = default;
  virtual std::vector<EnvelopeRef> refs(EnvelopeKind kind) = 0;
  virtual std::optional<Bytes> envelope(EnvelopeKind kind, const Hash32& hash) = 0;
  // Whether this side holds the record behind `hash`.
  virtual bool holds(EnvelopeKind kind, const Hash32& hash) = 0;
  // The same two, limited to what `reader_key_id` may read.
  virtual std::vector<EnvelopeRef> refs_for(EnvelopeKind kind, std::string_view reader_key_id) = 0;
  virtual std::optional<Bytes> envelope_for(EnvelopeKind kind, const Hash32& hash, std::string_view reader_key_id) = 0;
};

class ReplicationWriter {
 public:
  virtual ~ReplicationWriter() = default;
  // True when the directory admitted the record.
  virtual bool apply(EnvelopeKind kind, ByteSpan bytes) = 0;
};

class DirectoryReader final : public ReplicationReader {
 public:
  explicit DirectoryReader(std::shared_ptr<ReplicationBridge> bridge) : bridge_(std::move(bridge)) {}
  std::vector<EnvelopeRef> refs(EnvelopeKind kind) override { return bridge_->summarize(kind); }
  std::optional<Bytes> envelope(EnvelopeKind kind, const Hash32& hash) override { return bridge_->envelope(kind, hash); }
  bool holds(EnvelopeKind kind, const Hash32& hash) override { return bridge_->holds(kind, hash); }
  std::vector<EnvelopeRef> refs_for(EnvelopeKind kind, std::string_view reader_key_id) override {
    return bridge_->summarize_for(kind, reader_key_id);
  }
  std::optional<Bytes> envelope_for(EnvelopeKind kind, const Hash32& hash, std::string_view reader_key_id) override {
    return bridge_->envelope_for(kind, hash, reader_key_id);
  }

 private:
  const std::shared_ptr<ReplicationBridge> bridge_;
};

class DirectoryWriter final : public ReplicationWriter {
 public:
  explicit DirectoryWriter(std::shared_ptr<ReplicationBridge> bridge) : bridge_(std::move(bridge)) {}
  bool apply(EnvelopeKind kind, ByteSpan bytes) override { return bridge_->ingest(kind, bytes); }

 private:
  const std::shared_ptr<ReplicationBridge> bridge_;
};

}  // namespace orvim::edge::replication
