#include "record.hpp"

// Input: query string, a line feed, then the URL-encoded body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = asView(data, size);
    auto nl = in.find('\n');
    std::string_view query = in.substr(0, nl);
    std::string_view body = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    FuzzRecord r;
    platform::bind::Input input{"POST", "application/x-www-form-urlencoded", body, query};
    if (!platform::bind::decode(input, r)) checkInstant(r);
    return 0;
}
