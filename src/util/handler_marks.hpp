// Handler boundaries, as Asio reports them through its custom
// handler-tracking hooks: every completion handler it invokes is bracketed
// by a HandlerMark. The runtime's watchdog reads them to tell a worker held
// by one long handler from a busy or an idle one. Everything else Asio could
// track is compiled out. Included by Asio itself, before its own headers.
#pragma once

namespace mox::handler_marks {

// One per worker thread of the runtime; other threads have none.
struct WorkerMarks;

// Installs `marks` as the calling thread's (nullptr removes them).
void attach(WorkerMarks* marks) noexcept;

// A handler's invocation on this thread; nested invocations (a handler
// that dispatches another inline) count as part of the outer one.
class Mark {
 public:
  Mark() noexcept = default;
  ~Mark() {
    if (begun_) end();
  }
  Mark(const Mark&) = delete;
  Mark& operator=(const Mark&) = delete;

  void begin() noexcept;
  void end() noexcept;

 private:
  bool begun_ = false;
};

}  // namespace mox::handler_marks

#define BOOST_ASIO_INHERIT_TRACKED_HANDLER
#define BOOST_ASIO_ALSO_INHERIT_TRACKED_HANDLER
#define BOOST_ASIO_HANDLER_TRACKING_INIT (void)0
#define BOOST_ASIO_HANDLER_LOCATION(args) (void)0
#define BOOST_ASIO_HANDLER_CREATION(args) (void)0
#define BOOST_ASIO_HANDLER_COMPLETION(args) ::mox::handler_marks::Mark mox_handler_mark
#define BOOST_ASIO_HANDLER_INVOCATION_BEGIN(args) mox_handler_mark.begin()
#define BOOST_ASIO_HANDLER_INVOCATION_END mox_handler_mark.end()
#define BOOST_ASIO_HANDLER_OPERATION(args) (void)0
#define BOOST_ASIO_HANDLER_REACTOR_REGISTRATION(args) (void)0
#define BOOST_ASIO_HANDLER_REACTOR_DEREGISTRATION(args) (void)0
#define BOOST_ASIO_HANDLER_REACTOR_READ_EVENT 1
#define BOOST_ASIO_HANDLER_REACTOR_WRITE_EVENT 2
#define BOOST_ASIO_HANDLER_REACTOR_ERROR_EVENT 4
#define BOOST_ASIO_HANDLER_REACTOR_EVENTS(args) (void)0
#define BOOST_ASIO_HANDLER_REACTOR_OPERATION(args) (void)0
