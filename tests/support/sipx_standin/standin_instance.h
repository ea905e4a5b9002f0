// One instance of the stand-in library: its bound UDP socket on its own address, its
// lines, contacts and external transports, its event listeners, and the one event
// thread that delivers every event and runs every transport write. Records reach the
// listeners in one delivery area of the instance, overwritten with the poison byte once
// the last listener has returned, so a listener that keeps a record reads poison.
//
// Threads: entries lock the instance; the event thread takes the delivery lock around
// each delivery, and removing a listener (or stopping the instance) from another
// thread waits on that lock, so no procedure runs once the removal has returned.
#ifndef STANDINS_SIPX_STANDIN_INSTANCE_H
#define STANDINS_SIPX_STANDIN_INSTANCE_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/media_sipx.h"

namespace SipxStandin {

class TInstance {
 public:
  TInstance(SIPX_INST handle, std::string identity);
  ~TInstance();  // stops the event thread and closes the socket
  TInstance(const TInstance&) = delete;
  TInstance& operator=(const TInstance&) = delete;

  // Binds the SIP UDP socket to address:port (0: any port) and starts the event
  // thread; false when the address is no IPv4 text or cannot be bound.
  bool Start(const char* address, int32_t port);
  // Ends the event thread (waiting for a running delivery, unless called on it) and
  // drops every listener and pending event.
  void Stop();

  SIPX_INST Handle() const { return m_handle; }
  const std::string& Address() const { return m_address; }
  int32_t Port() const { return m_port; }
  std::thread::id EventThread() const { return m_thread.get_id(); }

  bool AddListener(SIPX_EVENT_CALLBACK_PROC procedure, void* userData);
  bool RemoveListener(SIPX_EVENT_CALLBACK_PROC procedure, void* userData);

  // Copies the record (with its texts and content) and queues its delivery.
  bool Post(SIPX_EVENT_CATEGORY category, const void* record);
  // Queues a task for the event thread (the stand-in's calls run there); false once
  // stopping.
  bool RunOnEventThread(std::function<void()> task) { return Queue(std::move(task)); }
  // Sends one datagram from the SIP socket to address:port.
  bool SendTo(const std::string& address, int32_t port, const std::string& bytes);
  // Queues a write of the bytes through the procedure on the event thread.
  bool PostWrite(SIPX_TRANSPORT_WRITE_PROC write, SIPX_TRANSPORT transport,
                 std::string destination, std::string localAddress, std::string bytes,
                 void* userData);

  // Local contacts: the bound address first, then what tests and transports add.
  SIPX_CONTACT_ID AddContact(SIPX_CONTACT_TYPE type, SIPX_TRANSPORT_TYPE transport,
                             const char* address, int32_t port, const char* transportName,
                             const char* routeId);
  size_t CopyContacts(SIPX_CONTACT_ADDRESS* contacts, size_t max);

 private:
  // A queued event: the record's bytes and owned copies of what its pointers reach
  // (absent for a null pointer), in the order of the category's pointer fields.
  struct TEvent {
    SIPX_EVENT_CATEGORY category;
    std::vector<unsigned char> record;
    std::vector<std::unique_ptr<std::string>> parts;
  };
  struct TListener {
    SIPX_EVENT_CALLBACK_PROC procedure;
    void* userData;
  };

  void Run();
  // Reads SIP datagrams and hands each to the calls (standin_calls.h) on the event thread.
  void Receive();
  bool Queue(std::function<void()> task);
  bool OnEventThread() const;
  bool IsListening(const TListener& listener);
  void Deliver(const TEvent& event);
  // Lays the event out in the delivery area: the record, then each part, with the
  // record's pointers aimed at them. The bytes used.
  size_t LayOut(const TEvent& event);
  void Write(SIPX_TRANSPORT_WRITE_PROC write, SIPX_TRANSPORT transport,
             const std::string& destination, const std::string& localAddress,
             const std::string& bytes, void* userData);
  void Poison(size_t used);

  const SIPX_INST m_handle;
  const std::string m_identity;
  std::string m_address;
  std::string m_interface;
  int32_t m_port = 0;
  int m_socket = -1;

  std::mutex m_mutex;  // listeners, tasks, contacts
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_tasks;
  std::vector<TListener> m_listeners;
  std::vector<SIPX_CONTACT_ADDRESS> m_contacts;
  SIPX_CONTACT_ID m_nextContactId = 1;
  bool m_stopping = false;

  std::mutex m_delivery;  // held by the event thread while a procedure runs
  std::vector<unsigned char> m_area;  // the record and texts being delivered
  std::thread m_thread;
  std::atomic<bool> m_receiving{false};
  std::thread m_receiver;
};

}  // namespace SipxStandin

#endif  // STANDINS_SIPX_STANDIN_INSTANCE_H
