// Fuzz target for the blob-put payload readers (PutBlobJsonWire,
// StoreBlobLocalJsonWire, GroupDekRef) and the stream delivery receipt: any
// input is refused with a message or read; a read body converts to a
// BlobBody or gives the base64 decoder's message, a decoded external
// reference gets one of the two external storage kinds, and a read
// receipt's written form reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "persist/blob/chunk_manifest.hpp"
#include "persist/args/records.hpp"
#include "persist/blob/stream_records.hpp"
#include "persist/store/sqlite/blob_scope.hpp"

namespace {

using namespace orvim::persist::blob;

void check_body(BlobBodyWire wire) {
  auto body = to_blob_body(std::move(wire));
  if (!body) {
    if (body.error().empty()) std::abort();
    return;
  }
  if (const ExternalRef* ref = body->as_external()) {
    const std::string_view kind = external_storage_kind(ref->uri);
    if (kind != (ref->uri.starts_with("s3://") ? "s3" : "external_url")) std::abort();
  }
  // Writing the output form of any body must not fail or throw.
  if (blob_body_to_json(*body).empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto put = orvim::json::read_record<orvim::persist::args::PutBlobJsonWire>(text)) {
    check_body(std::move(put->body));
  } else if (put.error().text().empty()) {
    std::abort();
  }
  if (auto local = orvim::json::read_record<orvim::persist::args::StoreBlobLocalJsonWire>(text)) {
    check_body(std::move(local->body));
  } else if (local.error().text().empty()) {
    std::abort();
  }
  if (auto ref = orvim::json::read_record<orvim::persist::store::sqlite::GroupDekRef>(text); !ref && ref.error().text().empty()) std::abort();
  if (auto receipt = orvim::json::read_record<DeliveryReceipt>(text)) {
    auto again = orvim::json::read_record<DeliveryReceipt>(receipt->write_json());
    if (!again || !(*again == *receipt)) std::abort();
  } else if (receipt.error().text().empty()) {
    std::abort();
  }
  return 0;
}
