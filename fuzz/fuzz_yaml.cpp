/*
 * Decodes arbitrary bytes as YAML and checks the instant of accepted records.
 */
#include "record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzRecord r;
    if (!platform::bind::decodeYAML(asView(data, size), r)) checkInstant(r);
    return 0;
}
