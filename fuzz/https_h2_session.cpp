// Fuzz target: the HTTP/2 path of the inbound server. The input follows the
// client preface as the client's frames; half the streams are authorized
// and half refused, every complete request is answered at once, and the
// output is drained after every piece. Nothing may crash, no request may
// carry a body over the limit or beyond its reservation, and the budget is
// whole again once the session is gone.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "edge/transport/https/h2_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim::edge::transport::https;
  HttpLimits limits;
  limits.max_body_bytes = 4096;
  limits.max_header_bytes = 2048;
  limits.max_concurrent_streams = 8;
  std::vector<std::int32_t> answer;
  std::vector<std::int32_t> to_authorize;
  auto budget = std::make_shared<BodyBudget>(1u << 20);
  H2ServerSession::Hooks hooks;
  hooks.on_request = [&](InboundRequest r) {
    if (r.body.size() > limits.max_body_bytes || r.reservation.bytes() < r.body.size()) std::abort();
    answer.push_back(r.stream_id);
  };
  // Every other stream is authorized, the rest refused.
  hooks.on_authorize = [&](std::int32_t id, std::optional<std::string>) { to_authorize.push_back(id); };
  auto session = H2ServerSession::create(limits, budget, std::move(hooks));
  if (!session) return 0;
  static const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::string out;
  if (!session->receive(orvim::ByteSpan(reinterpret_cast<const std::uint8_t*>(kPreface.data()), kPreface.size()))) {
    std::abort();
  }
  // Feed in pieces of up to 97 bytes so frames straddle reads.
  for (std::size_t off = 0; off < size;) {
    const std::size_t n = std::min<std::size_t>(97, size - off);
    const bool ok = session->receive(orvim::ByteSpan(data + off, n));
    off += n;
    for (std::int32_t id : to_authorize) {
      if (id % 4 == 1) session->authorized(id, "kid");
      else session->respond(id, 401, "refused");
    }
    to_authorize.clear();
    for (std::int32_t id : answer) session->respond(id, 202, "");
    answer.clear();
    session->expire(std::chrono::steady_clock::now() + std::chrono::hours(1), std::chrono::milliseconds(1));
    if (!session->take_output(out) || !ok) break;
    out.clear();
  }
  session.reset();
  if (budget->held() != 0) std::abort();
  return 0;
}
