/*
 * Decodes arbitrary bytes as JSON and holds accepted records to checkTyped; rejection is fine.
 */
#include "record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzRecord r;
    if (!platform::bind::decodeJSON(asView(data, size), r)) checkTyped(r);
    return 0;
}
