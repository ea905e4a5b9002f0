/*
 * Keeps one counted thread in libre's main loop and passes it work through a queue and a pipe. The
 * first user starts the thread and waits until libre and the pipe listener are up. A caller queues
 * a pointer to a task on its own stack, writes a byte to wake the loop and blocks until the task
 * is done. The last user cancels the loop from within, marks it stopped and joins the thread.
 */
#include "sipXcall/sipx_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "sipXcall/sipx_re.h"

namespace SipX {

namespace {

struct TTask {
  const std::function<void()>* work;
  std::promise<void> done;
};

std::mutex g_lifecycle;  // users, thread: held through a whole start or end
std::mutex g_mutex;      // tasks, running
int g_users = 0;
std::atomic<bool> g_running{false};
std::thread g_thread;
std::thread::id g_loopId;
std::deque<TTask*> g_tasks;
int g_wake[2] = {-1, -1};

void OnWake(int, void*) {
  char drain[64];
  // Emptied before the queue is read: a byte written after this causes another wake, so its task
  // is not missed.
  while (read(g_wake[0], drain, sizeof drain) > 0) {
  }
  for (;;) {
    TTask* task = nullptr;
    {
      // Held just for the pop, so other threads can queue work while a task runs.
      std::lock_guard<std::mutex> lock(g_mutex);
      if (g_tasks.empty()) return;
      task = g_tasks.front();
      g_tasks.pop_front();
    }
    (*task->work)();
    task->done.set_value();
  }
}

void Body(std::promise<bool>* started) {
  int err = libre_init();
  if (!err) err = fd_listen(g_wake[0], FD_READ, OnWake, nullptr);
  started->set_value(err == 0);
  if (err) {
    libre_close();
    return;
  }
  re_main(nullptr);
  fd_close(g_wake[0]);
  libre_close();
}

void ClosePipe() {
  for (int& fd : g_wake) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace

bool LoopAcquire() {
  std::lock_guard<std::mutex> lock(g_lifecycle);
  if (g_users > 0) {
    ++g_users;
    return true;
  }
  if (pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  std::promise<bool> started;
  std::future<bool> result = started.get_future();
  g_thread = std::thread(Body, &started);
  g_loopId = g_thread.get_id();
  if (!result.get()) {
    g_thread.join();
    ClosePipe();
    return false;
  }
  std::lock_guard<std::mutex> tasks(g_mutex);
  g_running = true;
  g_users = 1;
  return true;
}

void LoopRelease() {
  std::lock_guard<std::mutex> lock(g_lifecycle);
  if (g_users <= 0 || --g_users > 0) return;
  LoopRun([] { re_cancel(); });
  {
    std::lock_guard<std::mutex> tasks(g_mutex);
    g_running = false;
  }
  g_thread.join();
  ClosePipe();
}

bool OnLoopThread() { return std::this_thread::get_id() == g_loopId && g_running; }

bool LoopRun(const std::function<void()>& task) {
  if (OnLoopThread()) {
    task();
    return true;
  }
  // Holds only a pointer to the caller's function; the wait below keeps both alive until the loop
  // is finished with them.
  TTask queued{&task, {}};
  std::future<void> done = queued.done.get_future();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_running) return false;
    g_tasks.push_back(&queued);
    const char one = 1;
    if (write(g_wake[1], &one, 1) < 0) {
      // the pipe is full: the loop wakes for the bytes already in it
    }
  }
  done.wait();
  return true;
}

}  // namespace SipX
