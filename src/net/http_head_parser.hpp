// The request head reader of the HTTP server: Beast's HTTP/1.1 grammar, the
// parsed head kept in the request that route handlers see. It never throws on
// input: a field too long for the head's field store is refused as the head
// limit refuses an oversized head, and a declared body never fails a head,
// since the server reads no request bodies.
#pragma once

#include "net/http_request.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <cstddef>
#include <cstdint>

namespace tarn::net {

class HttpHeadParser : public boost::beast::http::basic_parser<true> {
 public:
  using Head = boost::beast::http::request<boost::beast::http::empty_body>;

  explicit HttpHeadParser(std::size_t head_limit);

  // The head read so far; whole once the read of the header has succeeded.
  Head release() { return std::move(head_); }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  using verb = boost::beast::http::verb;
  using field = boost::beast::http::field;

  void on_request_impl(verb method, string_view method_str, string_view target, int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(field name, string_view name_string, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  Head head_;
};

}  // namespace tarn::net
