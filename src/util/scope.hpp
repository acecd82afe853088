// Scopes and jobs: every asynchronous activity of the daemon, apart from a
// few long-lived runtime tasks, runs as a Job inside a named Scope. Scopes
// form a tree (a child's execution is supervised by a job of its parent).
// Dropping the last handle of a Scope aborts it: its lifetime terminates and
// every job still running in it, down the whole subtree, stops at its next
// suspension point. A job that fails with a fatal error ends its scope only.
//
// Each job is a coroutine on its own strand; aborting a job posts a terminal
// cancellation to that strand, so the body unwinds (RAII releases what it
// holds) at its next co_await. Log lines: target server::util::scopes.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>

#include "util/asio.hpp"
#include "util/lifetime.hpp"

namespace mox {

namespace detail {

struct ScopeCore;

// What a root scope and all its descendants share: the count of their
// coroutine jobs that have not completed yet (aborted ones included, until
// they have unwound), and a lifetime that ends once the root has ended and
// that count is zero.
struct ScopeTree {
  std::atomic<std::size_t> unfinished{0};
  std::atomic<bool> root_ended{false};
  Lifetime finished;

  void job_started() { unfinished.fetch_add(1); }
  void job_done() {
    if (unfinished.fetch_sub(1) == 1 && root_ended.load()) finished.terminate();
  }
  void end_root() {
    root_ended.store(true);
    if (unfinished.load() == 0) finished.terminate();
  }
};

enum class AbortReason : int { None = 0, Handle = 1, Scope = 2 };

// One running job of a scope: a coroutine job, or the supervisor entry that
// stands for a child scope in its parent. Also used for plain runtime tasks
// (no scope), which carry a `done` lifetime to wait on.
struct JobCore : std::enable_shared_from_this<JobCore> {
  // A supervisor entry runs no coroutine and gets no strand.
  JobCore(std::string job_name, std::shared_ptr<ScopeCore> owner, const Executor& ex, bool coroutine = true);

  std::string name;
  std::shared_ptr<ScopeCore> scope;  // null for a plain task
  std::weak_ptr<ScopeCore> child;    // the supervised scope, for a supervisor entry
  bool supervisor = false;
  std::optional<asio::strand<Executor>> strand;  // coroutine jobs and tasks
  asio::cancellation_signal signal;              // outlives the coroutine: released with the completion
  std::atomic<bool> abort_on_drop{false};
  std::atomic<int> abort_reason{0};
  bool finished = false;         // touched on the strand only
  std::optional<Lifetime> done;  // plain tasks: terminated when the task ends
  // Position in the owning scope's running list, guarded by the scope's mutex.
  bool linked = false;
  std::list<std::shared_ptr<JobCore>>::iterator position;

  void abort(AbortReason reason);
};

struct ScopeCore : std::enable_shared_from_this<ScopeCore> {
  ScopeCore(std::string full_name, Executor ex, std::shared_ptr<ScopeTree> shared_tree)
      : name(std::move(full_name)), executor(std::move(ex)), tree(std::move(shared_tree)) {}

  const std::string name;
  const Executor executor;
  const std::shared_ptr<ScopeTree> tree;
  Lifetime lifetime;
  std::shared_ptr<JobCore> supervisor;  // entry in the parent, null for a root

  std::mutex mutex;
  bool ended = false;
  std::list<std::shared_ptr<JobCore>> running;

  // Adds a job to the running list; a fatal error when the scope has ended.
  std::shared_ptr<JobCore> enter(std::string job_name);
  void enter(const std::shared_ptr<JobCore>& job);
  void job_finished(JobCore& job, std::exception_ptr error);
  // Ends the scope and aborts what still runs in it (also when one of its
  // jobs failed); later calls do nothing.
  void end();
  void handle_dropped();
};

// The completion handler of every job and task coroutine.
struct JobCompletion {
  std::shared_ptr<JobCore> job;
  void operator()(std::exception_ptr error);
};

}  // namespace detail

// Reports the error that ended a job (or a body run in its stead) the way
// a fatal error is reported. False, reporting nothing, when the job was only
// aborted.
bool report_job_error(std::exception_ptr error);

class JobHandle {
 public:
  JobHandle() = default;
  explicit JobHandle(std::shared_ptr<detail::JobCore> job) : job_(std::move(job)) {}
  JobHandle(JobHandle&&) noexcept = default;
  JobHandle& operator=(JobHandle&& other) noexcept {
    reset();
    job_ = std::move(other.job_);
    return *this;
  }
  ~JobHandle() { reset(); }

  // From now on dropping this handle aborts the job.
  void abort_on_drop() {
    if (job_) job_->abort_on_drop.store(true, std::memory_order_relaxed);
  }
  const std::string& name() const { return job_->name; }
  void reset();

 private:
  std::shared_ptr<detail::JobCore> job_;
};

// Every job of a scope tree, to wait for once its root has ended.
class ScopeJobs {
 public:
  explicit ScopeJobs(std::shared_ptr<detail::ScopeTree> tree) : tree_(std::move(tree)) {}
  // True once the root has ended and every job of the tree has completed
  // (an aborted job completes when it has unwound); false when `limit`
  // passed first.
  Task<bool> finished(std::chrono::steady_clock::duration limit) const;

 private:
  std::shared_ptr<detail::ScopeTree> tree_;
};

class Scope {
 public:
  Scope() = default;

  static Scope root(std::string name, Executor executor);
  // A child named "{parent} > {name}", supervised by the job
  // "supervisor for {child}" of the parent.
  static Scope child(const Scope& parent, std::string_view name);

  template <class F>
  JobHandle launch(F body) const {
    return launch_named("anonymous", std::move(body));
  }

  // `body` is a callable returning Task<void>; it is invoked on the job's
  // own strand and its captures live until the job ends.
  template <class F>
  JobHandle launch_named(std::string name, F body) const {
    auto job = core()->enter(std::move(name));
    asio::co_spawn(*job->strand, std::move(body),
                   asio::bind_cancellation_slot(job->signal.slot(), detail::JobCompletion{job}));
    return JobHandle(std::move(job));
  }

  LifetimeRef lifetime() const { return core()->lifetime.ref(); }
  // The jobs of this scope's whole tree (from its root down).
  ScopeJobs jobs() const { return ScopeJobs(core()->tree); }
  const std::string& name() const { return core()->name; }
  Executor executor() const { return core()->executor; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() { handle_.reset(); }

 private:
  struct Handle {
    explicit Handle(std::shared_ptr<detail::ScopeCore> c) : core(std::move(c)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { core->handle_dropped(); }
    const std::shared_ptr<detail::ScopeCore> core;
  };
  explicit Scope(std::shared_ptr<detail::ScopeCore> core) : handle_(std::make_shared<Handle>(std::move(core))) {}
  const std::shared_ptr<detail::ScopeCore>& core() const { return handle_->core; }

  std::shared_ptr<Handle> handle_;  // copies share the scope; the last one aborts it
};

// A plain runtime task outside the scope tree (accept loop, connection
// tasks, watchers). A fatal error ends the task only.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::JobCore> job) : job_(std::move(job)) {}

  void abort() const {
    if (job_) job_->abort(detail::AbortReason::Handle);
  }
  // Completes when the task has ended (at once when it already has).
  Task<void> wait() const { co_await job_->done->terminated(); }
  bool finished() const { return job_->done->is_terminated(); }

 private:
  std::shared_ptr<detail::JobCore> job_;
};

template <class F>
TaskHandle spawn_task(Executor executor, std::string name, F body) {
  auto job = std::make_shared<detail::JobCore>(std::move(name), nullptr, std::move(executor));
  job->done.emplace();
  asio::co_spawn(*job->strand, std::move(body),
                 asio::bind_cancellation_slot(job->signal.slot(), detail::JobCompletion{job}));
  return TaskHandle(std::move(job));
}

}  // namespace mox
