#pragma once
// Checks on a request's header beyond what the parser refuses.
#include <string_view>

#include <boost/beast/http/message.hpp>

namespace platform::http::detail {

// Framing the parser lets through but that two parties could read
// differently (a proxy in front and this server): refused outright.
bool ambiguousFraming(const boost::beast::http::fields& fields);

// A header line continued on the next one (a line end followed by a
// blank or tab): the parser would join them, a proxy may not.
bool obsFold(std::string_view head);

// One Host header in HTTP/1.1, at most one in HTTP/1.0.
bool badHost(const boost::beast::http::request_header<>& msg);

}  // namespace platform::http::detail
