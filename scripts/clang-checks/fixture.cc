// Forms the coroutine check refuses and forms it lets through: a line ending
// in "refused: RULE" must be reported under RULE, every other line must not.
#include <coroutine>
#include <exception>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

struct Task {
  struct promise_type {
    Task get_return_object() { return {}; }
    std::suspend_never initial_suspend() { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

template <class T>
struct Ready {
  bool await_ready() { return true; }
  void await_suspend(std::coroutine_handle<>) {}
  T await_resume() { return T{}; }
};

// An awaitable with a destructor, as asio::awaitable has.
template <class T>
struct Owning {
  std::string held;
  ~Owning() {}
  bool await_ready() { return true; }
  void await_suspend(std::coroutine_handle<>) {}
  T await_resume() { return T{}; }
};

struct [[nodiscard]] Checked {
  bool ok = true;
};

struct Event {
  std::string text;
  int n;
};
struct Plain {
  int a;
  int b;
};
struct Built {
  explicit Built(std::string s) : text(std::move(s)) {}
  std::string text;
};

Ready<int> send(Event);
Ready<int> send_plain(Plain);
Ready<int> send_built(Built);
Ready<int> send_text(std::string);
Ready<int> send_list(std::vector<std::string>);
Ready<int> send_ints(std::vector<int>);
template <class F>
Ready<int> run(F f);
Ready<std::string> name();
Owning<std::string> owned_name();
Ready<bool> ready();
Ready<Checked> check();
int count(Event, int);

Task braced(std::string s) {
  co_await send(Event{s, 1});                                    // refused: braced
  co_await run([s] { return s.size(); });                        // refused: braced
  int n = count(Event{s, 2}, co_await send_plain(Plain{1, 2}));  // refused: braced
  co_await send_plain(Plain{1, 2});
  co_await run([&s] { return s.size(); });
  co_await run([n] { return n; });
  co_await send_built(Built(s));
  co_await send_built(Built{s});
  co_await send_ints({1, 2, 3});
  Event named{s, 3};
  co_await send(named);
  auto job = [s] { return s.size(); };
  co_await run(std::move(job));
  count(Event{s, 4}, n);
}

Task ternary(std::string s, bool c, const char* p, double x) {
  std::string a = co_await (c ? owned_name() : owned_name());  // refused: ternary
  std::string b = c ? co_await name() : s;                     // refused: ternary
  int k = c ? co_await send_plain(Plain{1, 2}) : 0;            // refused: ternary
  int l = (Event{s, 1}).n + co_await send_plain(Plain{1, 2});  // refused: braced
  co_await send_built(Built(c ? std::string("x") : s));        // refused: ternary
  // Both arms are explicit casts to a class, a temporary under each cast.
  co_await send_text(c ? std::string(s) : std::string("y"));                          // refused: ternary
  co_await send_text(c ? static_cast<std::string>(s) : static_cast<std::string>(p));  // refused: ternary
  co_await send_text(c ? (std::string)s : (std::string)p);                            // refused: ternary
  int n = co_await send_plain(Plain{c ? 1 : 2, 3});
  // Casts to a scalar or a reference make no temporary.
  int m = co_await send_plain(Plain{c ? static_cast<int>(x) : (int)x, 3});
  co_await send_text(c ? static_cast<const std::string&>(s) : a);
  std::string d = co_await (c ? name() : name());
  std::string e = c ? s : std::string("y");
  const std::string& f = c ? a : b;
  co_await send_built(Built(f));
  (void)m;
  (void)n;
  (void)k;
  (void)l;
  (void)d;
  (void)e;
}

// No variable anywhere in the body: every condition form is refused.
Task if_without_locals() {
  if (co_await ready()) {  // refused: condition
  }
}
Task negated_without_locals() {
  if (!co_await ready()) co_return;  // refused: condition
}
Task while_without_locals() {
  while (co_await ready()) {  // refused: condition
  }
}
Task do_without_locals() {
  do {
  } while (co_await ready());  // refused: condition
}
Task for_without_locals() {
  for (; co_await ready();) {  // refused: condition
  }
}
Task switch_without_locals() {
  switch (co_await send_plain(Plain{1, 2})) {  // refused: condition
    default: break;
  }
}
struct Holder {
  Task member_without_locals() {
    if (co_await ready()) {  // refused: condition
    }
  }
};
Task parameters_are_not_locals(int n) {
  if (co_await ready()) ++n;  // refused: condition
}
Task nested_without_locals(bool c) {
  co_await ready();
  if (c) {
    if (true && co_await ready()) {  // refused: condition
    }
  }
}

// A variable anywhere in the body, before or after the condition, in a
// block, a loop or the condition itself, avoids the fault.
Task local_first() {
  bool more = true;
  while (more && co_await ready()) more = false;
}
Task local_after() {
  if (co_await ready()) {
  }
  int n = 0;
  (void)n;
}
Task local_in_a_block() {
  {
    int n = 0;
    (void)n;
  }
  if (co_await ready()) {
  }
}
Task local_in_the_loop() {
  for (;;) {
    const bool stop = true;
    if (co_await ready() && stop) co_return;
  }
}
Task loop_variable() {
  for (int i = 0; i < 2; ++i) {
    if (!co_await ready()) co_return;
  }
}
Task range_variable() {
  for (int i : {1, 2}) {
    if (co_await ready()) (void)i;
  }
}
Task condition_variable() {
  if (bool r = co_await ready()) {
  }
  while (auto r = co_await ready()) {
  }
}
// A lambda's body is spared, with or without captures.
void lambdas(bool c) {
  auto plain = []() -> Task {
    if (co_await ready()) {
    }
  };
  auto capturing = [&]() -> Task {
    while (c && co_await ready()) {
    }
  };
  plain();
  capturing();
}
Task await_in_the_body(bool c) {
  if (c) {
    co_await ready();
  }
  while (c) co_await ready();
}

Task dropped() {
  co_await check();  // refused: dropped
  Checked kept = co_await check();
  (void)kept;
}

void not_a_coroutine(std::string s, bool c) {
  auto list = std::vector<std::string>{s, s};
  count(Event{s, 1}, c ? 1 : 2);
  std::string t = c ? std::string("x") : s;
  if (c) {
  }
}

}  // namespace
