/*
 * Maps each status to its stored name; a value outside the enumerators falls through to an empty
 * view.
 */
#include "core/status.hpp"

namespace velmorin_core {

std::string_view status_name(Status status) {
  switch (status) {
    case Status::Todo: return "Todo";
    case Status::InProgress: return "InProgress";
    case Status::Done: return "Done";
    case Status::Flagged: return "Flagged";
    case Status::Exported: return "Exported";
  }
  return {};
}

}  // namespace velmorin_core
