// DirectReadLoop: runs a link's io_context on the link's I/O thread and, while the link has
// a plain socket to read (Arm), waits for that socket in one poll() of its own instead of
// in asio's reactor. A read then costs one poll and one recv; through the reactor it costs
// an epoll_wait, the recv and the empty speculative recv asio makes before waiting again.
//
// While armed the loop blocks in poll() on the socket and on an eventfd of its own, and
// lets the io_context run (io_context::poll, which does not block) only when there may be
// work for it:
//   - something was posted from another thread: Post() (or Wake() after a post or a stop)
//     wakes the loop;
//   - the next timer is due: the reader says when (NextTimer), and the poll times out then,
//     and at least every kMaxWait (the io_context's own clock may fire a little later: a
//     due timer it did not run yet is then waited for a millisecond at a time);
//   - the reader waits for the socket to take bytes (WaitsToWrite): the poll watches for
//     that too, and the io_context's own wait completes in its run.
// When the socket has bytes, an end of stream or an error, the loop calls OnReadable,
// which reads them without blocking. Disarm (or a reader that drops the link) returns the
// loop to plain io_context runs, where connecting, TLS and backoff work as before.
//
// Threads: Run, Arm and Disarm on the I/O thread (Arm and Disarm from the reader's own
// handlers); Post and Wake from any thread. The reader's calls come on the I/O thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <utility>

namespace ovra {

class DirectReadLoop {
 public:
  // What the link gives the loop while armed. Called on the I/O thread.
  class Reader {
   public:
    // The socket has bytes, an end of stream or an error: read without blocking. May
    // Disarm (the link dropped) or leave the loop armed. An exception leaves Run, as one
    // from an asio handler leaves io_context::run.
    virtual void OnReadable() = 0;
    // The real time until the next timer of the io_context is due (zero or less: due).
    virtual std::chrono::nanoseconds NextTimer() const noexcept = 0;
    // The io_context waits for the socket to take bytes.
    virtual bool WaitsToWrite() const noexcept = 0;

   protected:
    ~Reader() = default;
  };

  // The longest poll while armed in service: the io_context runs at least this often.
  static constexpr std::chrono::milliseconds kMaxWait{100};

  // `max_wait`: the longest poll while armed (a test makes it long, so that only a wake,
  // a due timer or the socket ends a wait). Throws std::system_error when the eventfd
  // cannot be made.
  explicit DirectReadLoop(boost::asio::io_context& io,
                          std::chrono::nanoseconds max_wait = kMaxWait);
  ~DirectReadLoop();
  DirectReadLoop(const DirectReadLoop&) = delete;
  DirectReadLoop& operator=(const DirectReadLoop&) = delete;

  // I/O thread: runs the io_context until it is stopped (as io_context::run, with work
  // kept by the caller).
  void Run();

  // I/O thread: from now on the loop waits for `fd` and calls `reader` (both outlive the
  // arming: Disarm before closing the socket).
  void Arm(int fd, Reader* reader);
  void Disarm();
  bool armed() const { return fd_ >= 0; }

  // Any thread: posts `fn` to the io_context and wakes an armed loop to run it.
  template <typename Fn>
  void Post(Fn&& fn) {
    boost::asio::post(io_, std::forward<Fn>(fn));
    Wake();
  }
  // Any thread: an armed loop runs the io_context soon (after a post or a stop made
  // without Post).
  void Wake();

 private:
  // One wait while armed: poll, then the reader and the io_context as needed.
  void RunArmedOnce();

  boost::asio::io_context& io_;
  const std::chrono::nanoseconds max_wait_;
  const int wake_fd_;
  int fd_ = -1;  // the armed socket (I/O thread only)
  Reader* reader_ = nullptr;
  // The shortest wait while armed: zero, or a millisecond after a due timer did not run.
  std::chrono::nanoseconds due_wait_{0};
};

}  // namespace ovra
