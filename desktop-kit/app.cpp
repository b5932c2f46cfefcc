#include "desktop-kit/app.hpp"

#include <atomic>
#include <memory>

namespace desktop_kit::app {

namespace {
// Set once and never freed: readers hold plain pointers for the whole process.
std::atomic<const App*> g_app{nullptr};
}  // namespace

void init(App identity) {
  auto fresh = std::make_unique<const App>(std::move(identity));
  const App* expected = nullptr;
  if (g_app.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) fresh.release();
}

const App* app() { return g_app.load(std::memory_order_acquire); }

}  // namespace desktop_kit::app
