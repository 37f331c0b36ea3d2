// The RPC connection state machine fed a hostile byte stream in two
// chunks, before and (with a correct MD5 response prefixed) after
// authentication: it never buffers more than one bounded frame, and once it
// reports an error or a request it takes nothing further.
#include <cstdint>
#include <cstdlib>

#include "reticulum-std/rpc/md5.hpp"
#include "reticulum-std/rpc/rpc.hpp"

using namespace orvim::reticulum::std_::rpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  orvim::Bytes key(32, 0x5a);
  std::array<std::uint8_t, 40> nonce{};
  RpcSession s(key, nonce);
  orvim::Bytes stream;
  if (data[0] & 1) {
    // Authenticate first so the request path is reached.
    orvim::Bytes msg{'{', 's', 'h', 'a', '2', '5', '6', '}'};
    msg.insert(msg.end(), nonce.begin(), nonce.end());
    auto mac = hmac_md5(key, msg);
    auto f = frame(mac);
    stream.insert(stream.end(), f.begin(), f.end());
    std::string ch = "#CHALLENGE#";
    f = frame(orvim::ByteSpan(reinterpret_cast<const std::uint8_t*>(ch.data()), ch.size()));
    stream.insert(stream.end(), f.begin(), f.end());
    std::string w = "#WELCOME#";
    f = frame(orvim::ByteSpan(reinterpret_cast<const std::uint8_t*>(w.data()), w.size()));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  stream.insert(stream.end(), data + 1, data + size);
  std::size_t cut = stream.empty() ? 0 : data[0] % stream.size();
  auto a = s.feed(orvim::ByteSpan(stream).first(cut));
  bool ended = a.error || a.request;
  auto b = s.feed(orvim::ByteSpan(stream).subspan(cut));
  if (ended && (b.error || b.request || !b.out.empty())) std::abort();
  if (b.request) {
    (void)b.request->first.debug();
    // Answers of the request's encoding always encode.
    auto enc = encode_response(Value::list({Value::i64(1)}), b.request->second);
    if (!enc) std::abort();
  }
  return 0;
}
