// Fuzz target of the strict JSON reader: any bytes are read or refused with an
// error, whatever reads whole also passes the syntax check that skipping does (the
// converse need not hold: skipping leaves the bytes of strings and the nesting
// depth unchecked), and what was read writes back to a document that
// reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  runtime::json::Reader reader(bytes);
  auto value = reader.read_value();
  const bool whole = value && reader.end();

  runtime::json::Reader checker(bytes);
  const bool syntax = checker.skip() && checker.end();
  if (whole && !syntax) std::abort();
  if (!value) (void)value.error().text();
  if (!whole) return 0;

  (void)value->unexpected();
  runtime::json::Writer writer;
  writer.value(*value);
  auto again = runtime::json::read_document<runtime::json::Value>(
      writer.text(), [](runtime::json::Reader& r) { return r.read_value(); });
  if (!again || *again != *value) std::abort();
  return 0;
}
