// The JSON form of a mapped record: every member in declaration order,
// every key always present, empty relations as null.
#include "pkg/platform/orm/orm.hpp"

namespace platform::orm {

void writeRecord(json::Writer& w, const Table& t, const void* record) {
    w.beginObject();
    for (const Table::Member& m : t.members) {
        if (m.relation) {
            const Relation& r = t.relations[m.index];
            w.key(r.jsonKey);
            if (const void* related = r.get(record)) writeRecord(w, r.related(), related);
            else w.null();
            continue;
        }
        const Column& c = t.columns[m.index];
        w.key(c.jsonKey);
        const void* f = c.read(record);
        switch (c.type) {
            case Type::Text: w.string(*static_cast<const std::string*>(f)); break;
            case Type::Bool: w.boolean(*static_cast<const bool*>(f)); break;
            case Type::Int64: w.integer(*static_cast<const int64_t*>(f)); break;
            case Type::Float32: w.float32(*static_cast<const float*>(f)); break;
            case Type::Time: w.time(*static_cast<const clock::Time*>(f)); break;
        }
    }
    w.endObject();
}

}  // namespace platform::orm
