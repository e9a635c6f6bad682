// The content-type dispatch: which decoder reads a request.
#include "pkg/platform/bind/bind.hpp"
#include "pkg/platform/bind/fields.hpp"

#include <string>

namespace platform::bind {

using namespace detail;

namespace detail {

std::optional<std::string> decode(const Input& in, const Record& rec, const Limits& lim) {
    if (in.method == "GET") {
        // Body and content type are left empty, so a GET is filled from its query string alone.
        Input q{in.method, {}, {}, in.rawQuery};
        return decodeForm(q, rec, lim);
    }
    std::string_view media = in.contentType;
    // Drops parameters: "application/json; charset=utf-8" becomes "application/json". The
    // comparisons below are exact, case included.
    auto cut = media.find_first_of(" ;");
    if (cut != std::string_view::npos) media = media.substr(0, cut);

    if (media == "application/json") return decodeJSON(in.body, rec, lim);
    if (media == "multipart/form-data") return decodeMultipart(in, rec, lim);
    if (media == "application/xml" || media == "text/xml") return decodeXML(in.body, rec, lim);
    if (media == "application/x-yaml") return decodeYAML(in.body, rec, lim);
    if (media == "application/msgpack" || media == "application/x-msgpack") return decodeMsgpack(in.body, rec, lim);
    // Refused by name, since it would otherwise fall through to the form decoder.
    if (media == "application/x-protobuf")
        return std::string("protobuf: request bodies in protocol buffers are not accepted");
    // Also takes an absent content type and those not matched above.
    return decodeForm(in, rec, lim);
}

}  // namespace detail
}  // namespace platform::bind
