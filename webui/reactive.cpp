#include "webui/reactive.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace webui {

namespace detail {

namespace {

// The per-thread bookkeeping: who is reading right now, how deep the writes
// nest, and the effects waiting for the outermost write to end.
struct Runtime {
  Computation* observer = nullptr;
  int write_depth = 0;
  bool flushing = false;
  std::deque<std::shared_ptr<Computation>> queue;
};

Runtime& rt() {
  thread_local Runtime runtime;
  return runtime;
}

void unsubscribe(Source& source, Computation* observer) {
  auto& list = source.observers;
  if (auto it = std::find(list.begin(), list.end(), observer); it != list.end()) list.erase(it);
}

// Runs queued effects until none is left; effects that write cells queue more.
void flush() {
  Runtime& r = rt();
  if (r.flushing) return;
  r.flushing = true;
  struct Reset {
    Runtime& r;
    ~Reset() { r.flushing = false; }
  } reset{r};
  while (!r.queue.empty()) {
    std::shared_ptr<Computation> next = std::move(r.queue.front());
    r.queue.pop_front();
    if (!next->disposed) next->update_if_necessary();
  }
}

}  // namespace

Computation::~Computation() {
  for (auto& source : sources) unsubscribe(*source, this);
}

void Computation::update_if_necessary() {
  if (disposed) return;
  // Keeps the node alive while it runs: the body may drop the last handle.
  auto self = shared_from_this();
  if (state == State::Check) {
    // Only memos upstream can have turned this dirty; bring them up to date in
    // the order they were read, stopping at the first that changed.
    for (std::size_t i = 0; i < sources.size() && state == State::Check; ++i) {
      std::shared_ptr<Source> source = sources[i];
      source->refresh();
    }
  }
  if (state == State::Dirty) {
    state = State::Clean;
    WriteScope scope;
    if (run() && downstream) {
      for (Computation* o : *downstream) o->state = State::Dirty;
    }
  }
  state = State::Clean;
}

void Computation::stale(State next) {
  if (state >= next) return;
  if (state == State::Clean && is_effect) rt().queue.push_back(shared_from_this());
  state = next;
  if (downstream) {
    for (Computation* o : *downstream) o->stale(State::Check);
  }
}

void Computation::dispose() {
  disposed = true;
  for (auto& source : sources) unsubscribe(*source, this);
  sources.clear();
}

Tracking::Tracking(Computation& observer)
    : observer_(observer), saved_(rt().observer), previous_(std::move(observer.sources)) {
  observer_.sources.clear();
  rt().observer = &observer_;
}

Tracking::~Tracking() {
  rt().observer = saved_;
  auto by_address = [](const std::shared_ptr<Source>& a, const std::shared_ptr<Source>& b) {
    return a.get() < b.get();
  };
  auto& now = observer_.sources;
  if (observer_.disposed) {
    // Disposed while it ran: it must not stay subscribed to what it read.
    for (auto& source : previous_) unsubscribe(*source, &observer_);
    now.clear();
    return;
  }
  // Reads of one run may repeat; each source is subscribed once. The order of
  // first reads is kept: a check walks the sources in that order.
  std::vector<std::shared_ptr<Source>> unique;
  std::vector<std::shared_ptr<Source>> current;  // the same, by address
  unique.reserve(now.size());
  current.reserve(now.size());
  for (auto& s : now) {
    auto it = std::lower_bound(current.begin(), current.end(), s, by_address);
    if (it != current.end() && it->get() == s.get()) continue;
    current.insert(it, s);
    unique.push_back(s);
  }
  std::sort(previous_.begin(), previous_.end(), by_address);
  for (auto& source : previous_) {
    if (!std::binary_search(current.begin(), current.end(), source, by_address))
      unsubscribe(*source, &observer_);
  }
  for (auto& source : current) {
    if (!std::binary_search(previous_.begin(), previous_.end(), source, by_address))
      source->observers.push_back(&observer_);
  }
  now = std::move(unique);
}

UntrackedScope::UntrackedScope() : saved_(rt().observer) { rt().observer = nullptr; }
UntrackedScope::~UntrackedScope() { rt().observer = saved_; }

void track(const std::shared_ptr<Source>& source) {
  if (Computation* o = rt().observer) o->sources.push_back(source);
}

void notify(Source& source) {
  for (Computation* o : source.observers) o->stale(State::Dirty);
}

void begin_write() { ++rt().write_depth; }

void end_write() {
  Runtime& r = rt();
  if (--r.write_depth == 0) flush();
}

void borrow_fault(const char* what) {
  std::fprintf(stderr, "webui: a reactive value was %s\n", what);
  std::abort();
}

namespace {

class EffectNode final : public Computation {
 public:
  explicit EffectNode(std::move_only_function<void()> f) : body(std::move(f)) { is_effect = true; }

 private:
  bool run() override {
    Tracking tracking(*this);
    body();
    return true;
  }

  std::move_only_function<void()> body;
};

}  // namespace

}  // namespace detail

Effect::Effect(std::move_only_function<void()> body)
    : node_(std::make_shared<detail::EffectNode>(std::move(body))) {
  node_->update_if_necessary();
}

Effect::~Effect() {
  if (node_) node_->dispose();
}

Effect& Effect::operator=(Effect&& other) noexcept {
  if (this != &other) {
    if (node_) node_->dispose();
    node_ = std::move(other.node_);
  }
  return *this;
}

}  // namespace webui
