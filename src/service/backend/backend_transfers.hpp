// The backend client's one thread and the calls it drives on libcurl: calls
// waiting for a place in order of asking, and the transfers in flight, each
// on a fresh easy handle, name lookup and connection, closed after the reply.
#pragma once

#include "service/backend/backend_request.hpp"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tarn::service {

// One call as asked for: where it goes, what it sends, by when, and who
// waits for its result.
struct BackendCall {
  std::uint64_t id = 0;
  std::chrono::steady_clock::time_point deadline;
  // Without user information.
  std::string url;
  // The URL as error texts show it, its password masked.
  std::string shown_url;
  std::string host_header;
  // The URL's user information, sent as Basic authorization.
  std::optional<std::string> user;
  std::string password;
  std::string form;
  std::size_t max_body = 0;
  const BackendTlsFiles* tls = nullptr;  // the client's, which outlives its calls
  std::unique_ptr<detail::RespCompletion> done;
};

class TransferThread {
 public:
  explicit TransferThread(std::size_t max_in_flight);
  // Calls still out end with an error, delivered (or dropped with it) by
  // their own executors.
  ~TransferThread();
  TransferThread(const TransferThread&) = delete;
  TransferThread& operator=(const TransferThread&) = delete;

  void Submit(BackendCall call);
  // Ends the call with "operation canceled", unless it has ended already.
  void Cancel(std::uint64_t id);

  std::size_t InFlight() const { return in_flight_.load(std::memory_order_relaxed); }
  std::size_t Waiting() const { return waiting_count_.load(std::memory_order_relaxed); }

  // A call and the state of its transfer; curl's callbacks get it.
  struct Transfer;

 private:
  void Run();
  std::unique_ptr<Transfer> TakeWaiting();
  void CancelOne(std::uint64_t id);
  void Begin(std::unique_ptr<Transfer> t);
  void Finish(Transfer* t, CURLcode code, std::string_view cause_override);

  const std::size_t max_in_flight_;
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> waiting_count_{0};

  std::mutex mu_;
  bool stop_ = false;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::vector<std::uint64_t> cancels_;

  // Touched by the client thread only (and by the destructor once it has
  // joined that thread).
  CURLM* multi_ = nullptr;
  std::deque<std::unique_ptr<Transfer>> waiting_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
  std::thread thread_;
};

}  // namespace tarn::service
