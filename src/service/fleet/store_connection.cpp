#include "service/fleet/store_connection.hpp"

#include "net/dial.hpp"
#include "net/net_error.hpp"
#include "service/output/stdout_line.hpp"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <limits>

namespace tarn::service::fleet {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How late past its deadline a reply may be before the store is taken for one that does not answer.
constexpr std::chrono::milliseconds kGiveUp{1000};

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The most elements one array of a reply may announce: the parser sets aside
// room for them before a byte of them has come.
constexpr int kMaxArrayElements = 1 << 20;

// Whether the parser was refused an array, and its count. The parser runs on
// the calling thread, so the flag is read right after it.
thread_local bool t_refused = false;
thread_local long long t_refused_count = 0;

const redisReplyObjectFunctions& DefaultFunctions() {
  // hiredis keeps its reply makers private; a reader made with them hands them over
  static const redisReplyObjectFunctions fns = [] {
    redisReader* r = redisReaderCreate();
    const redisReplyObjectFunctions f = *r->fn;
    redisReaderFree(r);
    return f;
  }();
  return fns;
}

void* CreateBoundedArray(const redisReadTask* task, int elements) {
  // a count past INT_MAX reaches here cut to an int, maybe negative
  if (elements < 0 || elements > kMaxArrayElements) {
    t_refused = true;
    t_refused_count = elements;
    return nullptr;
  }
  return DefaultFunctions().createArray(task, elements);
}

redisReplyObjectFunctions* BoundedFunctions() {
  static redisReplyObjectFunctions fns = [] {
    redisReplyObjectFunctions f = DefaultFunctions();
    f.createArray = CreateBoundedArray;
    return f;
  }();
  return &fns;
}

StoreReply FromHiredis(const redisReply& r) {
  StoreReply out;
  switch (r.type) {
    case REDIS_REPLY_STRING:
      out.kind = StoreReply::Kind::kString;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = StoreReply::Kind::kStatus;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = StoreReply::Kind::kError;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = StoreReply::Kind::kInteger;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = StoreReply::Kind::kArray;
      out.elements.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements && r.element != nullptr; ++i) {
        out.elements.push_back(r.element[i] != nullptr ? FromHiredis(*r.element[i]) : StoreReply{});
      }
      break;
    default:
      break;
  }
  return out;
}

// The commands that open a connection: sign in and choose the database, as the address asks.
std::vector<std::vector<std::string>> Hello(const StoreAddress& a) {
  std::vector<std::vector<std::string>> hello;
  if (!a.password.empty()) {
    if (a.user.empty()) {
      hello.push_back({"AUTH", a.password});
    } else {
      hello.push_back({"AUTH", a.user, a.password});
    }
  }
  if (a.db) hello.push_back({"SELECT", std::to_string(*a.db)});
  // without either the store has said nothing yet: a PING shows that it speaks the protocol
  if (hello.empty()) hello.push_back({"PING"});
  return hello;
}

// Why the parser stopped, once redisReaderGetReply has failed.
std::string ParseFailure(const redisReader& r) {
  if (t_refused) return fmt::format("a reply that does not parse: an array of {} elements", t_refused_count);
  return fmt::format("a reply that does not parse: {}", r.errstr);
}

const std::string kClosed = "the store closed the connection";
const std::string kClosedMidReply = "the store closed the connection in the middle of a reply";

struct OpenedTransport {
  std::optional<net::Transport> transport;
  std::string error;
};

// Dials the store on the calling coroutine's executor (the connection's
// strand) and shakes hands over TLS when the address asks, all by
// `deadline`. Kept to this one function so that the dial can change under
// it without the connection noticing.
asio::awaitable<OpenedTransport> OpenTransport(const StoreAddress& a, SSL_CTX* tls, net::Deadline& deadline) {
  // the one dial of the service: looked up once, non-blocking, no delay
  const std::string address = a.host.find(':') == std::string::npos ? fmt::format("{}:{}", a.host, a.port)
                                                                    : fmt::format("[{}]:{}", a.host, a.port);
  net::DialResult dialled = co_await net::Dial(address, deadline);
  if (dialled.err) co_return OpenedTransport{std::nullopt, dialled.err.text()};
  net::Transport& transport = *dialled.conn;
  if (!a.tls) co_return OpenedTransport{std::move(transport), {}};
  if (tls == nullptr) co_return OpenedTransport{std::nullopt, "rediss:// without a TLS context"};
  auto session = net::TlsSession::Client(tls, transport.socket(), a.host);
  if (!session) co_return OpenedTransport{std::nullopt, "tls: no session could be made"};
  transport.StartTls(std::move(session));
  if (const auto hec = co_await transport.Handshake(deadline)) {
    transport.Drop();
    co_return OpenedTransport{std::nullopt, net::IoError("tls handshake", hec).text()};
  }
  co_return OpenedTransport{std::move(transport), {}};
}

}  // namespace

std::shared_ptr<StoreConnection> StoreConnection::Create(const asio::any_io_executor& ex, StoreAddress address,
                                                         StoreConnectionOptions options) {
  return std::shared_ptr<StoreConnection>(new StoreConnection(ex, std::move(address), std::move(options)));
}

StoreConnection::StoreConnection(const asio::any_io_executor& ex, StoreAddress address, StoreConnectionOptions options)
    : strand_(asio::make_strand(ex)),
      address_(std::move(address)),
      options_(std::move(options)),
      open_deadline_(strand_),
      reader_(redisReaderCreateWithFunctions(BoundedFunctions())),
      watch_(strand_) {}

StoreConnection::~StoreConnection() {
  if (reader_ != nullptr) redisReaderFree(reader_);
}

asio::awaitable<std::string> StoreConnection::Open(StoreClock::time_point deadline) {
  auto self = shared_from_this();
  auto task = OpenOnStrand(deadline);
  auto [e, why] = co_await asio::co_spawn(strand_, std::move(task), use_tuple);
  if (e) {
    why = "internal error: " + net::ThrownText(e);
    Close();
  }
  co_return why;
}

asio::awaitable<std::string> StoreConnection::OpenOnStrand(StoreClock::time_point deadline) {
  auto self = shared_from_this();
  if (reader_ == nullptr) End("no reply parser could be made", StoreError::kConnect);
  if (ended_) co_return why_;
  open_deadline_.Set(deadline);
  OpenedTransport opened = co_await OpenTransport(address_, options_.tls_context, open_deadline_);
  if (ended_) {
    if (opened.transport) opened.transport->Close();
    co_return why_;
  }
  if (!opened.transport) {
    End(opened.error, StoreError::kConnect);
    co_return opened.error;
  }
  transport_.emplace(std::move(*opened.transport));
  asio::co_spawn(strand_, ReadReplies(), asio::bind_executor(strand_, [self](std::exception_ptr e) {
                   if (e) self->End("internal error: " + net::ThrownText(e), StoreError::kClosed);
                 }));

  std::vector<std::vector<std::string>> hello = Hello(address_);
  for (auto& command : hello) {
    const std::string verb = command.front();
    const StoreMessage no_messages;
    const StoreReply r = co_await Send(std::move(command), deadline, 1, no_messages);
    if (r.failed()) co_return r.text;
    if (r.kind == StoreReply::Kind::kError) {
      const std::string why = verb + ": " + r.text;
      End(why, StoreError::kConnect);
      co_return why;
    }
  }
  if (ended_) co_return why_;
  opened_ = true;
  co_return std::string();
}

asio::awaitable<StoreReply> StoreConnection::Command(std::vector<std::string> args, StoreClock::time_point deadline) {
  return Send(std::move(args), deadline, 1, nullptr);
}

asio::awaitable<StoreReply> StoreConnection::Subscribe(std::vector<std::string> channels, StoreMessage on_message,
                                                       StoreClock::time_point deadline) {
  const std::size_t replies = channels.size();
  if (replies == 0) co_return StoreReply::Failed("SUBSCRIBE without a channel");
  channels.insert(channels.begin(), "SUBSCRIBE");
  // set, even when it does nothing: it is what tells messages from replies
  if (!on_message) on_message = [](std::string_view, std::string_view) {};
  co_return co_await Send(std::move(channels), deadline, replies, std::move(on_message));
}

asio::awaitable<StoreReply> StoreConnection::Send(std::vector<std::string> args, StoreClock::time_point deadline,
                                                  std::size_t replies, StoreMessage on_message) {
  if (args.empty()) co_return StoreReply::Failed("an empty command");
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* formatted = nullptr;
  const int n = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), lengths.data());
  if (n < 0) co_return StoreReply::Failed("the command could not be formatted");
  std::string bytes(formatted, static_cast<std::size_t>(n));
  redisFreeCommand(formatted);

  // named, not a temporary of the co_await: g++ 12 destroys such a temporary twice
  auto initiation = [self = shared_from_this()](auto handler, std::string bytes, StoreClock::time_point deadline,
                                                std::size_t replies, StoreMessage on_message) {
    asio::any_io_executor ex = asio::get_associated_executor(handler, self->strand_);
    Waiting w{ReplyHandler(std::move(handler)), std::move(ex), deadline, replies};
    asio::post(self->strand_,
               [self, bytes = std::move(bytes), on_message = std::move(on_message), w = std::move(w)]() mutable {
                 self->Enqueue(std::move(bytes), std::move(w), std::move(on_message));
               });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(StoreReply)>(
      initiation, asio::use_awaitable, std::move(bytes), deadline, replies, std::move(on_message));
}

asio::awaitable<std::string> StoreConnection::Closed() {
  // named, not a temporary of the co_await: g++ 12 destroys such a temporary twice
  auto initiation = [self = shared_from_this()](auto handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler, self->strand_);
    asio::post(self->strand_, [self, ex = std::move(ex), h = ClosedHandler(std::move(handler))]() mutable {
      if (self->ended_) {
        asio::post(ex, asio::append(std::move(h), self->why_));
      } else {
        self->closed_waiter_.emplace(std::move(h));
        self->closed_waiter_ex_ = std::move(ex);
      }
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::string)>(initiation,
                                                                                            asio::use_awaitable);
}

void StoreConnection::Close() {
  asio::post(strand_, [self = shared_from_this()] { self->End("closed", std::nullopt); });
}

void StoreConnection::Enqueue(std::string bytes, Waiting w, StoreMessage on_message) {
  if (ended_ || !transport_) return Complete(std::move(w), StoreReply::Failed(ended_ ? why_ : "not open"));
  // a command already late is not sent: its reply could only end the connection
  const auto now = StoreClock::now();
  if (w.deadline <= now) {
    // while opening, a late sign-in is a connection that did not open; the caller closes it uncounted
    StoreCounters::Mine().Failed(opened_ ? StoreError::kTimeout : StoreError::kConnect);
    return Complete(std::move(w), StoreReply::Failed("no reply by the deadline"));
  }
  w.sent = now;
  if (on_message) on_message_ = std::move(on_message);
  out_ += bytes;
  const auto deadline = w.deadline;
  waiting_.push_back(std::move(w));
  Watch(deadline);
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(strand_, WriteCommands(),
                 asio::bind_executor(strand_, [self = shared_from_this()](std::exception_ptr e) {
                   if (e) self->End("internal error: " + net::ThrownText(e), StoreError::kClosed);
                 }));
}

asio::awaitable<void> StoreConnection::WriteCommands() {
  auto self = shared_from_this();
  // commands queued while a batch is written go out in the next one, in order
  while (!ended_ && !out_.empty()) {
    sending_.swap(out_);
    auto [ec, n] = co_await asio::async_write(*transport_, asio::buffer(sending_), use_tuple);
    sending_.clear();
    if (ended_) break;
    if (ec) End(net::IoError("write", ec).text(), StoreError::kClosed);
  }
  writing_ = false;
}

asio::awaitable<void> StoreConnection::ReadReplies() {
  auto self = shared_from_this();
  while (!ended_) {
    boost::system::error_code ec;
    const std::size_t n = transport_->ReadNow(asio::buffer(in_), ec);
    if (ec == asio::error::would_block) {
      auto [wec] = co_await transport_->WaitReadable(use_tuple);
      if (ended_) break;
      if (wec) End(net::IoError("read", wec).text(), StoreError::kClosed);
      continue;
    }
    if (ec == asio::error::eof) {
      End(unanswered_bytes_ > 0 ? kClosedMidReply : kClosed, StoreError::kClosed);
      break;
    }
    if (ec) {
      End(net::IoError("read", ec).text(), StoreError::kClosed);
      break;
    }
    unanswered_bytes_ += n;
    if (redisReaderFeed(reader_, in_.data(), n) != REDIS_OK) {
      End(fmt::format("a reply that does not parse: {}", reader_->errstr), StoreError::kProtocol);
      break;
    }
    for (;;) {
      void* raw = nullptr;
      t_refused = false;
      if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
        End(ParseFailure(*reader_), StoreError::kProtocol);
        co_return;
      }
      if (raw == nullptr) break;
      StoreReply reply = FromHiredis(*static_cast<const redisReply*>(raw));
      freeReplyObject(raw);
      unanswered_bytes_ = reader_->len - reader_->pos;
      Deliver(std::move(reply));
      if (ended_) co_return;
    }
    if (unanswered_bytes_ > options_.max_reply_bytes) {
      End(fmt::format("a reply over {} bytes", options_.max_reply_bytes), StoreError::kProtocol);
    }
  }
}

void StoreConnection::Deliver(StoreReply reply) {
  if (on_message_ && reply.kind == StoreReply::Kind::kArray && !reply.elements.empty() &&
      reply.elements.front().text == "message" && reply.elements.size() == 3) {
    on_message_(reply.elements[1].text, reply.elements[2].text);
    return;
  }
  if (waiting_.empty()) return End("a reply to no command", StoreError::kProtocol);
  Waiting& front = waiting_.front();
  // a SUBSCRIBE's confirmations before its last one answer nobody; an error ends it at once
  if (reply.kind != StoreReply::Kind::kError && --front.replies > 0) return;
  Waiting w = std::move(front);
  waiting_.pop_front();
  StoreSlot& counters = StoreCounters::Mine();
  // a refused sign-in is counted once, as the connection that did not open
  if (reply.kind == StoreReply::Kind::kError && opened_) counters.Failed(StoreError::kErrorReply);
  // a command already failed by its deadline was counted then
  if (w.answered) return;
  counters.seconds.Observe(StoreClock::now() - w.sent);
  Complete(std::move(w), std::move(reply));
}

void StoreConnection::Watch(StoreClock::time_point at) {
  if (at >= watch_at_) return;
  watch_at_ = at;
  // moving the expiry cancels the wait set for a later one, whose handler then does nothing
  watch_.expires_at(at);
  watch_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->OnWatch();
  }));
}

void StoreConnection::OnWatch() {
  watch_at_ = StoreClock::time_point::max();
  if (ended_) return;
  const auto now = StoreClock::now();
  auto next = StoreClock::time_point::max();
  for (auto& w : waiting_) {
    // a store this late does not answer at all: the connection is of no more use
    // and a connection not yet open has nothing to keep: its sign-in failed
    if (w.deadline + kGiveUp <= now || (!opened_ && w.deadline <= now))
      return End("no reply by the deadline", StoreError::kTimeout);
    if (!w.answered && w.deadline <= now) {
      // its asker goes on without it; a slow reply alone does not end the connection
      w.answered = true;
      StoreCounters::Mine().Failed(StoreError::kTimeout);
      Complete(Waiting{std::move(w.done), w.done_ex, w.deadline, w.replies, w.sent},
               StoreReply::Failed("no reply by the deadline"));
    }
    next = std::min(next, w.answered ? w.deadline + kGiveUp : w.deadline);
  }
  if (next != StoreClock::time_point::max()) Watch(next);
}

void StoreConnection::End(const std::string& why, std::optional<StoreError> failure) {
  if (ended_) return;
  ended_ = true;
  why_ = why;
  if (failure) StoreCounters::Mine().Failed(opened_ ? *failure : StoreError::kConnect);
  if (failure && opened_) {
    const std::string text = fmt::format("store {}: the connection ended: {}", options_.name, why);
    if (options_.line) {
      options_.line(text);
    } else {
      StderrLine(text);
    }
  }
  watch_.cancel();
  open_deadline_.CancelNow();
  // the reader's and writer's pending operations end with the descriptor; they find ended_ set
  if (transport_) transport_->Close();
  on_message_ = nullptr;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& w : waiting)
    if (!w.answered) Complete(std::move(w), StoreReply::Failed(why));
  if (closed_waiter_) {
    asio::post(closed_waiter_ex_, asio::append(std::move(*closed_waiter_), why));
    closed_waiter_.reset();
  }
}

void StoreConnection::Complete(Waiting w, StoreReply reply) {
  // posted, never run here: the caller's coroutine may be on this strand and call back in
  asio::post(w.done_ex, asio::append(std::move(w.done), std::move(reply)));
}

}  // namespace tarn::service::fleet
