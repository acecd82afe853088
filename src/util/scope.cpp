/*
 * Tracks running jobs and carries aborts down the scope tree. A job is listed in its scope under
 * the scope's mutex and leaves that list once, by completing or because the scope ended and took
 * the whole list; `linked` tells which. An ending scope aborts what was listed: a supervisor entry
 * ends its child scope in turn, while a coroutine job is cancelled on its strand and later reports
 * through its completion handler.
 */
#include "util/scope.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "logs/fatal.hpp"
#include "logs/log.hpp"
#include "util/race.hpp"

namespace mox::detail {

namespace {
constexpr std::string_view kTarget = "server::util::scopes";
}

JobCore::JobCore(std::string job_name, std::shared_ptr<ScopeCore> owner, const Executor& ex, bool coroutine)
    : name(std::move(job_name)), scope(std::move(owner)) {
  if (coroutine) strand.emplace(asio::make_strand(ex));
}

void JobCore::abort(AbortReason reason) {
  int expected = 0;
  // The first reason sticks: a job aborted through its handle (1) keeps that reason when its scope
  // ends later (2).
  abort_reason.compare_exchange_strong(expected, static_cast<int>(reason));
  if (supervisor) {
    // The child's execution ends with everything in it.
    if (auto c = child.lock()) c->end();
    return;
  }
  // The signal is emitted on the strand so that it cannot race with the coroutine; the job may
  // have completed before this runs, hence the check.
  asio::post(*strand, [self = shared_from_this()] {
    if (!self->finished) self->signal.emit(asio::cancellation_type::terminal);
  });
}

std::shared_ptr<JobCore> ScopeCore::enter(std::string job_name) {
  auto job = std::make_shared<JobCore>(std::move(job_name), shared_from_this(), executor);
  enter(job);
  // Counted here and not in the other overload, because a supervisor entry has no completion
  // handler to count it off again.
  tree->job_started();
  return job;
}

void ScopeCore::enter(const std::shared_ptr<JobCore>& job) {
  {
    std::lock_guard lock(mutex);
    if (!ended) {
      job->position = running.insert(running.end(), job);
      job->linked = true;
    }
  }
  if (!job->linked) fatal(fmt::format("failed to launch job on scope [{}] because supervisor is dead", name));
  LOG_TRACE(kTarget, "[{}] Executing job [{}]", name, job->name);
}

void ScopeCore::job_finished(JobCore& job, std::exception_ptr error) {
  {
    std::lock_guard lock(mutex);
    if (!job.linked) return;  // the scope has ended and aborted it: nothing to say
    job.linked = false;
    running.erase(job.position);
  }
  if (!error) {
    LOG_TRACE(kTarget, "[{}] Job [{}] has completed successfully", name, job.name);
    return;
  }
  LOG_TRACE(kTarget, " [{}] Job has panicked, scope will be aborted", name);
  end();
}

void ScopeCore::end() {
  std::list<std::shared_ptr<JobCore>> aborted;
  {
    std::lock_guard lock(mutex);
    if (ended) return;
    ended = true;
    aborted.swap(running);
    for (auto& job : aborted) job->linked = false;
  }
  // Must run without the lock: aborting a supervisor entry ends the child, which calls
  // job_finished on this scope and locks the same mutex. With `linked` already false, that call
  // returns early.
  for (auto& job : aborted) job->abort(AbortReason::Scope);
  if (supervisor) {
    // The supervisor entry completes in the parent as the child's execution ends.
    if (auto parent = supervisor->scope) parent->job_finished(*supervisor, nullptr);
  } else {
    // With two jobs still unwinding, `finished` terminates only when the second is counted off;
    // with none, it does so here.
    tree->end_root();
  }
}

void ScopeCore::handle_dropped() {
  lifetime.terminate();
  bool idle;
  {
    std::lock_guard lock(mutex);
    if (ended) return;
    // Only picks the log line; end() takes the list afresh, so a job entered in between is aborted
    // too.
    idle = running.empty();
  }
  if (idle) {
    LOG_TRACE(kTarget, "[{}] Scope is aborted, abandoning execution loop coroutine along with all pending jobs", name);
  } else {
    LOG_TRACE(kTarget, "[{}] Scope is aborted, break execution loop", name);
  }
  end();
}

void JobCompletion::operator()(std::exception_ptr error) {
  job->finished = true;
  const bool aborted = error && !report_job_error(error);
  if (aborted) {
    auto reason = static_cast<AbortReason>(job->abort_reason.load());
    if (reason != AbortReason::Scope && job->scope)
      LOG_TRACE(kTarget, "[{}] Job [{}] was aborted", job->scope->name, job->name);
    if (job->scope) job->scope->job_finished(*job, nullptr);
  } else if (job->scope) {
    job->scope->job_finished(*job, error);
  }
  if (job->scope) job->scope->tree->job_done();
  if (job->done) job->done->terminate();
}

}  // namespace mox::detail

namespace mox {

bool report_job_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // Any operation_aborted that escapes the body counts as an abort, even if nobody called
    // abort().
    if (e.code() == asio::error::operation_aborted) return false;
    report_fatal(e.what(), std::source_location::current());
  } catch (const FatalError&) {
    // Already reported where it was raised.
  } catch (const std::exception& e) {
    report_fatal(e.what(), std::source_location::current());
  } catch (...) {
    report_fatal("unknown exception", std::source_location::current());
  }
  return true;
}

void JobHandle::reset() {
  auto job = std::move(job_);
  if (job && job->abort_on_drop.load(std::memory_order_relaxed)) job->abort(detail::AbortReason::Handle);
}

Scope Scope::root(std::string name, Executor executor) {
  return Scope(
      std::make_shared<detail::ScopeCore>(std::move(name), std::move(executor), std::make_shared<detail::ScopeTree>()));
}

Task<bool> ScopeJobs::finished(std::chrono::steady_clock::duration limit) const {
  co_return co_await with_timeout(limit, tree_->finished.terminated());
}

Scope Scope::child(const Scope& parent, std::string_view name) {
  const auto& p = parent.core();
  auto core = std::make_shared<detail::ScopeCore>(fmt::format("{} > {}", p->name, name), p->executor, p->tree);
  auto supervisor =
      std::make_shared<detail::JobCore>(fmt::format("supervisor for {}", core->name), p, p->executor, false);
  supervisor->child = core;
  supervisor->supervisor = true;
  core->supervisor = supervisor;
  // The links above must be set first: once listed, the entry can be aborted by an ending parent,
  // and without the supervisor flag abort() would use the strand it lacks.
  p->enter(supervisor);
  return Scope(std::move(core));
}

}  // namespace mox
