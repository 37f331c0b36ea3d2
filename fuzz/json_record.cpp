// Fuzz target for the typed record readers: reading a record (with nested
// records, lists, optional, defaulted and nullable fields, integers of
// several widths, timestamps, base64, enumerations and a JSON-value field)
// never misbehaves; when the text reads and also parses as a tree, reading
// the record from the tree gives the same record, and the written form of
// the record reads back to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"

namespace {

enum class Colour : std::uint8_t { red, green, blue };

struct Leaf {
  std::string name;
  std::optional<std::int32_t> n;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};

struct Rec {
  std::string id;
  std::optional<double> weight;
  orvim::UtcTime at;
  orvim::json::Value doc;
  std::optional<std::vector<std::string>> tags;
  std::uint8_t small = 0;
  std::string scope;
  orvim::json::Usize size;
  Colour colour = Colour::red;
  std::vector<Leaf> leaves;
  orvim::Bytes raw;
  orvim::json::Base64Bytes b64;
  std::optional<bool> flag;
  friend bool operator==(const Rec&, const Rec&) = default;
};

}  // namespace

namespace orvim::json {

template <>
struct EnumNames<Colour> {
  static constexpr std::string_view names[] = {"red", "green", "blue"};
};

template <>
struct RecordTraits<Leaf> {
  static constexpr std::string_view name = "Leaf";
  static constexpr auto fields = std::tuple{field::required("name", &Leaf::name), field::optional("n", &Leaf::n)};
};

template <>
struct RecordTraits<Rec> {
  static constexpr std::string_view name = "Rec";
  static constexpr auto fields = std::tuple{
      field::required("id", &Rec::id),
      field::optional("weight", &Rec::weight),
      field::required("at", &Rec::at),
      field::required("doc", &Rec::doc),
      field::defaulted("tags", &Rec::tags),
      field::required("small", &Rec::small),
      field::defaulted("scope", &Rec::scope, [] { return std::string("federation"); }),
      field::defaulted("size", &Rec::size),
      field::defaulted("colour", &Rec::colour),
      field::defaulted("leaves", &Rec::leaves),
      field::defaulted("raw", &Rec::raw),
      field::defaulted("b64", &Rec::b64),
      field::nullable("flag", &Rec::flag),
  };
};

}  // namespace orvim::json

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rec = json::read_record<Rec>(text);
  if (!rec) {
    if (rec.error().line == 0) std::abort();  // every stream failure has a position
    return 0;
  }
  std::string written = json::write_record(*rec);
  auto back = json::read_record<Rec>(written);
  if (!back || !(*back == *rec)) std::abort();
  auto tree = json::parse(text);
  if (!tree) return 0;  // skipped values may hold what a tree refuses
  auto again = json::read_record_from_value<Rec>(*tree);
  if (!again || !(*again == *rec)) std::abort();
  return 0;
}
