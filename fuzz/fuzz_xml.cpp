/*
 * Decodes arbitrary bytes as XML under a small node cap and checks accepted instants.
 */
#include "record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::bind::Limits lim;
    lim.xmlNodes = 2000;
    FuzzRecord r;
    if (!platform::bind::decodeXML(asView(data, size), r, lim)) checkInstant(r);
    return 0;
}
