/*
 * Decides whether a client's request may go on to the backend, and turns the backend's answers
 * into bans. The function from GateFor asks the client table first, and the one from OutcomesTo
 * reports back afterwards; each shares ownership of the gate, which must be the same one for
 * refusals to count against later requests. The gate itself adds the counting and the ban lines to
 * what the table decides.
 */
#include "service/policy/client_gate.hpp"

#include "net/line_writer.hpp"
#include "service/policy/client_counters.hpp"

#include <fmt/format.h>

#include <string>

namespace tarn::service {

namespace http = boost::beast::http;

ClientGate::ClientGate(ClientLimits limits, LineFunc line, ClientTable::Clock clock)
    : table_(std::move(limits), std::move(clock)),
      line_(line ? std::move(line) : LineFunc([](std::string_view l) { net::StderrLine(l); })) {}

ClientGate::Answer ClientGate::Admit(const boost::asio::ip::address& client, bool asks_backend) {
  ClientTable::Verdict v = table_.Admit(client, asks_backend);
  Answer a{v.limited, v.retry_after, nullptr};
  if (v.limited != Limited::kNone) {
    // Limit subtracts one from the reason to get an index, so kNone must not reach it.
    ClientCounters::Mine().Limit(v.limited);
  } else if (v.hold) {
    // Held as shared_ptr<void>, so the relay can carry it without knowing its type; dropping the
    // last copy still runs ~Hold, which gives the place back.
    a.hold = std::make_shared<ClientTable::Hold>(std::move(v.hold));
  }
  return a;
}

bool ClientGate::Outcome(const boost::asio::ip::address& client, Admission outcome) {
  switch (outcome) {
    case Admission::kSuccess:
      table_.Succeeded(client);
      return false;
    case Admission::kRefused:
    case Admission::kBadReply:
    case Admission::kNoToken:
      // Refused returns a value only for the refusal that starts a ban, so one ban writes one
      // line.
      if (const auto ban = table_.Refused(client)) {
        line_(fmt::format("client {} banned for {}s after {} refused admissions", ban->client, ban->length.count(),
                          ban->failures));
        return true;
      }
      return false;
    // the backend's fault, not the client's; [sessions] counts its own refusals
    // (and a denied target's success was told already)
    case Admission::kBackendError:
    case Admission::kOriginDenied:
    case Admission::kTargetDenied:
      return false;
  }
  return false;
}

void ClientGate::Banned(const boost::asio::ip::address& client) {
  if (!table_.Ban(client)) return;
  // The line shows the configured number of refusals, since this path counts none itself.
  const ClientLimits& l = table_.limits();
  line_(fmt::format("client {} banned for {}s after {} refused admissions", ClientText(client), l.ban_length.count(),
                    l.ban_failures));
}

void ClientGate::EndBans() {
  // EndedBans has let go of the table's lock by the time it returns, so writing the lines does not
  // hold up admissions.
  for (const std::string& client : table_.EndedBans()) line_(fmt::format("client {} ban ended", client));
}

void FillLimited(http::response<http::string_body>& res, std::chrono::seconds retry_after) {
  res.result(http::status::too_many_requests);
  res.set(http::field::retry_after, std::to_string(retry_after.count()));
  res.set(http::field::connection, "close");
  res.keep_alive(false);
  res.body().clear();
  // Comes after the body is cleared, because it sets the length header from the body.
  res.prepare_payload();
}

relay::GateFunc GateFor(std::shared_ptr<ClientGate> gate) {
  return [gate = std::move(gate)](net::HttpExchange& ex) -> boost::asio::awaitable<relay::GateAnswer> {
    net::HttpRequest& req = ex.request;
    ClientGate::Answer a = gate->Admit(req.remote.address(), AsksBackend(req));
    if (a.limited == Limited::kNone) co_return relay::GateAnswer{true, std::move(a.hold)};
    FillLimited(ex.response, a.retry_after);
    co_return relay::GateAnswer{false, nullptr};
  };
}

bool AsksBackend(net::HttpRequest& req) {
  // a request without a token is refused without a backend call
  return detail::KeepQuery(req).token.has_value();
}

OutcomeFunc OutcomesTo(std::shared_ptr<ClientGate> gate) {
  // Outcome's result is dropped: if a ban began, its line is already written.
  return [gate = std::move(gate)](const net::HttpRequest& req, Admission a) { gate->Outcome(req.remote.address(), a); };
}

}  // namespace tarn::service
