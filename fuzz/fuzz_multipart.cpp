#include "record.hpp"

// Input: the Content-Type parameters (e.g. "boundary=XyZ"), a line feed, then
// the body. Small limits so that spilling and the caps are reached often.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = asView(data, size);
    auto nl = in.find('\n');
    if (nl == std::string_view::npos) return 0;
    std::string contentType = "multipart/form-data; " + std::string(in.substr(0, nl));
    platform::bind::Limits lim;
    lim.multipartMemory = 64;
    lim.multipartParts = 20;
    lim.partHeader = 256;
    FuzzRecord r;
    platform::bind::Input input{"POST", contentType, in.substr(nl + 1), "name=query"};
    if (!platform::bind::decode(input, r, lim)) checkInstant(r);
    return 0;
}
