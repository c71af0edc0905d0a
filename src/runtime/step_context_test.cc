/*
 * Checks step contexts with one that puts its name in a thread-local while a step runs, so a
 * posted function can read bound_name to learn which context surrounds it. The tests look up the
 * io_context through bindings, replace and remove a binding, follow a coroutine over its
 * suspensions and post from a second thread.
 */
#include "runtime/step_context.h"

#include <gtest/gtest.h>

#include <asio/execution/blocking.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/require.hpp>
#include <asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/testing.h"

namespace runtime {
namespace {

// The name of the context bound to this thread, "" outside every step.
thread_local std::string bound_name;

class NamedContext final : public StepContext {
 public:
  explicit NamedContext(std::string name) : name_(std::move(name)) {}
  void run_step(const Step& step) override {
    // The old name is kept on the stack, so nested steps unwind in order: a "task" step run inside
    // a "run" step leaves "run" bound again.
    std::string previous = std::exchange(bound_name, name_);
    step();
    bound_name = std::move(previous);
  }

 private:
  std::string name_;
};

std::shared_ptr<StepContext> named(std::string name) { return std::make_shared<NamedContext>(std::move(name)); }

TEST(StepContext, TheIoContextIsFoundBehindEveryBindingAndNothingElseCountsAsOne) {
  asio::io_context io;
  asio::thread_pool pool(1);
  const Executor plain = io.get_executor();
  const Executor bound = bind_step_context(plain, named("run"));
  struct Case {
    std::string name;
    Executor ex;
    asio::io_context* want;
  };
  // The non-blocking row goes through the wrapper's require(), whose result must still be the one
  // wrapper type the lookup knows. The pool rows show that a binding does not make a foreign
  // executor count as an io_context's.
  const std::vector<Case> cases = {
      {"the loop's own executor", plain, &io},
      {"bound to a context", bound, &io},
      {"bound again on top of a binding", bind_step_context(bound, named("task")), &io},
      {"bound, then made non-blocking (as a post does)", asio::require(bound, asio::execution::blocking.never), &io},
      {"a binding taken off again", bind_step_context(bound, nullptr), &io},
      {"no executor", Executor(), nullptr},
      {"a thread pool's executor", pool.get_executor(), nullptr},
      {"a thread pool's executor, bound", bind_step_context(pool.get_executor(), named("run")), nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(io_context_of(c.ex), c.want) << c.name;
  pool.join();
}

TEST(StepContext, RebindingReplacesTheContextInsteadOfStackingASecondOne) {
  asio::io_context io;
  const auto first = named("first");
  const auto second = named("second");
  const Executor once = bind_step_context(io.get_executor(), first);
  const Executor twice = bind_step_context(once, second);
  EXPECT_EQ(step_context_of(once), first);
  EXPECT_EQ(step_context_of(twice), second);
  // Tells replacing from stacking: with two layers, taking off the newest would uncover `first`.
  EXPECT_EQ(step_context_of(bind_step_context(twice, nullptr)), nullptr);
  EXPECT_EQ(step_context_of(io.get_executor()), nullptr);

  // One step runs inside exactly one context: the newest.
  std::vector<std::string> seen;
  asio::post(twice, [&] { seen.push_back(bound_name); });
  io.run();
  EXPECT_EQ(seen, std::vector<std::string>{"second"});
}

// Records once before the first suspension and once after each of three posts, four entries in
// all. The vector is held by reference, so the caller must join the task before the vector goes.
Task<void> note_each_step(std::vector<std::string>& seen) {
  seen.push_back(bound_name);
  for (int i = 0; i < 3; ++i) {
    // Posting to the coroutine's own executor suspends it, so what follows is a new step handed to
    // that executor.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    seen.push_back(bound_name);
  }
}

TEST(StepContext, EveryStepOfATaskRunsInsideItsContextAndNoStepOfAnotherTaskDoes) {
  std::vector<std::string> bound_steps;
  std::vector<std::string> plain_steps;
  testing::run([&]() -> Task<void> {
    const Executor ex = co_await asio::this_coro::executor;
    // Both tasks share one loop and are alive together, so a name left bound after a step of the
    // first could show up in the second's log.
    JoinHandle<void> in_run = spawn(bind_step_context(ex, named("run")), note_each_step(bound_steps));
    JoinHandle<void> outside = spawn(ex, note_each_step(plain_steps));
    co_await in_run.join();
    co_await outside.join();
  });
  EXPECT_EQ(bound_steps, std::vector<std::string>(4, "run"));
  EXPECT_EQ(plain_steps, std::vector<std::string>(4, ""));
}

TEST(StepContext, WorkPostedFromAnotherThreadRunsOnTheLoopInsideTheContext) {
  asio::io_context io;
  // Keeps run() from returning for lack of work before the other thread has posted; the handler
  // resets it so that run() can end.
  auto work = asio::make_work_guard(io);
  const Executor bound = bind_step_context(io.get_executor(), named("run"));
  std::thread::id ran_on;
  std::string ran_in;
  std::thread other([&] {
    asio::post(bound, [&] {
      ran_on = std::this_thread::get_id();
      ran_in = bound_name;
      work.reset();
    });
  });
  io.run();
  other.join();
  // run() was called on this thread, so the handler ran here and not on the thread that posted it.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(ran_in, "run");
  EXPECT_EQ(bound_name, "");
}

}  // namespace
}  // namespace runtime
