#include "net/http_head_parser.hpp"

#include <boost/beast/http/error.hpp>

namespace tarn::net {
namespace http = boost::beast::http;

HttpHeadParser::HttpHeadParser(std::size_t head_limit) {
  header_limit(static_cast<std::uint32_t>(head_limit));
  // the body is never read, so its declared size is no reason to refuse a head
  body_limit(boost::none);
}

void HttpHeadParser::on_request_impl(verb method, string_view method_str, string_view target, int version,
                                     error_code& ec) {
  head_.target(target);
  if (method != verb::unknown) {
    head_.method(method);
  } else {
    head_.method_string(method_str);
  }
  head_.version(version);
  ec = {};
}

void HttpHeadParser::on_response_impl(int, string_view, int, error_code& ec) { ec = http::error::bad_method; }

void HttpHeadParser::on_field_impl(field name, string_view name_string, string_view value, error_code& ec) {
  // the field store throws on a longer name or value: refuse the head instead
  if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    ec = http::error::header_limit;
    return;
  }
  head_.insert(name, name_string, value);
  ec = {};
}

void HttpHeadParser::on_header_impl(error_code& ec) { ec = {}; }

void HttpHeadParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

std::size_t HttpHeadParser::on_body_impl(string_view body, error_code& ec) {
  ec = {};
  return body.size();
}

void HttpHeadParser::on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) { ec = {}; }

std::size_t HttpHeadParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  ec = {};
  return body.size();
}

void HttpHeadParser::on_finish_impl(error_code& ec) { ec = {}; }

}  // namespace tarn::net
