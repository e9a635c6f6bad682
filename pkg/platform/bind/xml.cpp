// The XML decoder: the root's child elements by local name, without DOCTYPE.
#include "pkg/platform/bind/bind.hpp"
#include "pkg/platform/bind/fields.hpp"
#include "pkg/platform/text/text.hpp"

#include <algorithm>
#include <string>

#include <pugixml.hpp>

namespace platform::bind {

using namespace detail;

namespace {

// The cut is at the first colon, so "a:Name" gives "Name" and "a:b:c" gives "b:c"; a name without
// a colon comes back whole.
std::string_view localName(std::string_view qname) {
    auto colon = qname.find(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

}  // namespace

namespace detail {

std::optional<std::string> decodeXML(std::string_view body, const Record& rec, const Limits& lim) {
    if (trimSpace(body).empty()) return "EOF";
    // No DOCTYPE at all: that rules out entity declarations, external
    // entities and entity expansion bombs before the parser sees them.
    if (body.find("<!DOCTYPE") != std::string_view::npos) return "XML: DOCTYPE is not accepted";
    // An element needs at least one '<', so this caps the element count before a tree is built.
    // Closing tags count too: "<a><b/></a>" counts as 3.
    if (static_cast<std::size_t>(std::count(body.begin(), body.end(), '<')) > lim.xmlNodes)
        return "XML: too many nodes";

    // parse_ws_pcdata keeps text made only of white space, which parse_default alone would drop,
    // so an element holding just blanks still delivers them.
    pugi::xml_document doc;
    pugi::xml_parse_result r =
        doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
    if (r.status == pugi::status_no_document_element) return "EOF";
    if (!r) return "XML syntax error at offset " + std::to_string(r.offset) + ": " + r.description();

    pugi::xml_node root = doc.document_element();
    if (!root) return "EOF";

    // Depth, walked without recursion.
    std::size_t depth = 1;
    // The root is level 1 and text nodes take a level of their own: "<a><b>x</b></a>" reaches 3.
    for (pugi::xml_node n = root; n;) {
        if (n.first_child()) {
            n = n.first_child();
            if (++depth > lim.treeDepth) return "XML: nesting too deep";
            continue;
        }
        // Climb until a node has a next sibling. Stopping at the root keeps the walk off whatever
        // follows it, such as a trailing comment.
        while (n && n != root && !n.next_sibling()) {
            n = n.parent();
            --depth;
        }
        if (!n || n == root) break;
        n = n.next_sibling();
    }

    for (pugi::xml_node e = root.first_child(); e; e = e.next_sibling()) {
        if (e.type() != pugi::node_element) continue;
        std::string_view name = localName(e.name());
        const Slot* slot = nullptr;
        for (const Slot& s : rec.slots)
            if (s.name == name) slot = &s;
        if (!slot) continue;
        // Only direct text and CDATA pieces are joined: "<n>a<b>c</b>d</n>" gives "ad".
        std::string text;
        for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
        if (auto err = setFromText(*slot, text::ValidUTF8(text), true, rec, slot->name)) return err;
    }
    return std::nullopt;
}

}  // namespace detail
}  // namespace platform::bind
