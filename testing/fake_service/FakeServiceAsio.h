// The Boost.Beast side of the fake service, for the code that takes over upgraded connections
// (the push channel). Kept apart so that tests that only script REST answers stay light.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>

#include "testing/fake_service/FakeService.h"

namespace tollan::fake {

using FakeTLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct FakeUpgrade {
  // The stream uses the context, so it is declared first and goes last.
  std::shared_ptr<boost::asio::ssl::context> context;
  FakeTLSStream stream;
  // Bytes already read past the request.
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> request;
  uint64_t connection = 0;
};

inline boost::asio::io_context& ioContext(FakeService& service) {
  return *static_cast<boost::asio::io_context*>(service.nativeContext());
}

}  // namespace tollan::fake
