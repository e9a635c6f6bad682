// The JSON form of a mapped record: every member in declaration order,
// every key always present, empty relations as null.
#include "pkg/platform/orm/orm.hpp"

namespace platform::orm {

// Recurses into related records and stops only at null relations, so loaded relations must not
// form a circle.
void writeRecord(json::Writer& w, const Table& t, const void* record) {
    std::string_view id;
    // Without a text primary key the id stays empty.
    if (t.primaryKey >= 0 && t.columns[static_cast<size_t>(t.primaryKey)].type == Type::Text)
        id = *static_cast<const std::string*>(t.columns[static_cast<size_t>(t.primaryKey)].read(record));
    // The writer's previous record name is kept and put back at the end, so that after a nested
    // record the outer one is named again.
    const json::Writer::RecordName outer = w.nameRecord({t.entity, id});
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
        // An untyped pointer: the casts below are unchecked, so c.type must match the member's
        // real C++ type.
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
    w.nameRecord(outer);
}

}  // namespace platform::orm
