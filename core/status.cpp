#include "core/status.hpp"

namespace velmorin_core {

std::string_view status_name(Status status) {
  const auto index = static_cast<size_t>(status);
  return index < kStatusNames.size() ? kStatusNames[index] : kStatusNames[0];
}

}  // namespace velmorin_core
