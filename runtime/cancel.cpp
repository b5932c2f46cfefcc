/*
 * Builds the cancellation error, which carries text but no code.
 */
#include "runtime/cancel.hpp"

namespace runtime::cancel {

Error cancelled() { return Error("cancelled"); }

}  // namespace runtime::cancel
