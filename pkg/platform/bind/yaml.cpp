// The YAML decoder: one document, a mapping at the top, keys by lower-cased field name.
#include "pkg/platform/bind/bind.hpp"
#include "pkg/platform/bind/fields.hpp"
#include "pkg/platform/text/text.hpp"

#include <istream>
#include <sstream>
#include <string>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

namespace platform::bind {

using namespace detail;

namespace {

// The handler's callbacks return void, so throwing this is how they stop the parser early;
// decodeYAML catches it and returns the text.
struct YamlAbort {
    std::string text;
};

// Only the listed spellings count, so "yEs" matches neither list. When nothing matches, out is
// left as it was.
bool isYamlBoolWord(std::string_view v, bool& out) {
    static constexpr std::string_view yes[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"};
    static constexpr std::string_view no[] = {"n",   "N",   "no",    "No",    "NO",   "off",
                                              "Off", "OFF", "false", "False", "FALSE"};
    for (auto w : yes)
        if (v == w) return out = true, true;
    for (auto w : no)
        if (v == w) return out = false, true;
    return false;
}

// Turns the parser's event stream into slot writes without building a tree. depth counts the open
// collections; at depth 1 inside the root mapping, nodes alternate between key and value, and
// expectKey holds whose turn it is. For "name: x", the scalar "name" sets field through byKey and
// the scalar "x" is then stored in that slot.
struct YamlHandler : YAML::EventHandler {
    const Record& rec;
    std::size_t maxDepth;
    std::size_t depth = 0;
    bool inRecord = false;
    bool expectKey = true;
    // The slot named by the latest key, or null when no slot has that name, in which case the
    // value is skipped.
    const Slot* field = nullptr;
    bool seenRoot = false;

    YamlHandler(const Record& r, std::size_t d) : rec(r), maxDepth(d) {}

    [[noreturn]] void abort(std::string t) { throw YamlAbort{std::move(t)}; }

    // Only the slot's name is lower-cased, not the key: a slot "Name" is found by "name" but not
    // by "Name".
    const Slot* byKey(std::string_view key) const {
        for (const Slot& s : rec.slots)
            if (lowerASCII(s.name) == key) return &s;
        return nullptr;
    }

    // A node begins. Returns the member it is the value of, if any.
    const Slot* node(const char* what, bool isNull) {
        // The top node must be a mapping or null; a scalar or sequence there ends the decoding.
        if (depth == 0) {
            if (seenRoot) return nullptr;
            seenRoot = true;
            if (!isNull && std::string_view(what) != "!!map") abort(topError("yaml", what, rec));
            return nullptr;
        }
        // Nodes nested deeper must not touch expectKey, or the key and value turns of the root
        // mapping would slip.
        if (depth != 1 || !inRecord) return nullptr;
        // Clearing field here means that a key which is null or a collection leaves no slot behind
        // for its value.
        if (expectKey) {
            expectKey = false;
            field = nullptr;
            return nullptr;
        }
        expectKey = true;
        const Slot* f = field;
        field = nullptr;
        return f;
    }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    // The returned slot is ignored, so a null value writes nothing, but the call is still needed
    // to pass the turn to the next key.
    void OnNull(const YAML::Mark&, YAML::anchor_t) override { node("null", true); }
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override { abort("yaml: aliases are not accepted"); }
    void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t, const std::string& value) override {
        // This has to be read before node(), which flips expectKey.
        bool keyPosition = depth == 1 && inRecord && expectKey;
        const Slot* f = node("!!str", false);
        if (keyPosition) {
            field = byKey(value);
            return;
        }
        if (!f) return;
        // yaml-cpp reports "?" as the tag of an untagged plain scalar and "!" for a quoted one. So
        // yes is accepted for a Boolean slot, while "yes" in quotes is refused.
        const bool plain = tag == "?";
        switch (f->kind) {
            case Kind::Text:
            case Kind::Secret: setText(*f, text::ValidUTF8(value)); break;
            case Kind::NumberText: setText(*f, value); break;
            case Kind::Boolean: {
                bool b = false;
                if ((plain || tag == "tag:yaml.org,2002:bool") && isYamlBoolWord(value, b)) {
                    setBool(*f, b);
                } else {
                    abort("yaml: cannot unmarshal " + quote(value) + " into field " + std::string(rec.name) + "." +
                          lowerASCII(f->name) + " of type bool");
                }
                break;
            }
            case Kind::Instant:
                if (auto t = clock::parseRFC3339(value)) {
                    if (auto err = setTime(*f, *t, rec, lowerASCII(f->name))) abort(*err);
                } else {
                    abort(instantError(value));
                }
                break;
        }
    }
    void open(const char* what, bool isMap) {
        // Taken before node() runs, because node() sets seenRoot.
        bool root = depth == 0 && !seenRoot;
        // A collection standing as the value of a known field is a type error; under an unknown
        // key it is walked and ignored.
        if (const Slot* f = node(what, false)) abort(typeError("yaml", what, rec, lowerASCII(f->name), f->kind));
        if (root && isMap) inRecord = true;
        if (++depth > maxDepth) abort("yaml: nesting too deep");
    }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        open("!!seq", false);
    }
    void OnSequenceEnd() override { --depth; }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        open("!!map", true);
    }
    void OnMapEnd() override { --depth; }
};

}  // namespace

namespace detail {

// Returns nothing on success and the error text otherwise. Slots are written while parsing goes
// on, so an error late in the body can follow writes already made. Just the first document is
// read.
std::optional<std::string> decodeYAML(std::string_view body, const Record& rec, const Limits& lim) {
    std::istringstream is{std::string(body)};
    YamlHandler h(rec, lim.treeDepth);
    try {
        YAML::Parser parser(is);
        if (!parser.HandleNextDocument(h)) return "EOF";
    } catch (const YamlAbort& a) {
        // DeepRecursion derives from YAML::Exception, so its handler has to come before the
        // general one. Marks count from zero, hence the + 1 on line and column.
        return a.text;
    } catch (const YAML::DeepRecursion&) {
        return "yaml: nesting too deep";
    } catch (const YAML::Exception& e) {
        return "yaml: line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) +
               ": " + e.msg;
    } catch (const std::exception& e) {
        return std::string("yaml: ") + e.what();
    }
    return std::nullopt;
}

}  // namespace detail
}  // namespace platform::bind
