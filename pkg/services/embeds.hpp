#pragma once
// Relation embedding for reads and lists: the client names the relations it
// wants filled, comma-separated, and each name becomes one relation join.
#include <string_view>

#include "pkg/platform/orm/orm.hpp"
#include "pkg/platform/text/text.hpp"

namespace services {

// Adds one relation join per comma-separated piece of `embed`; an empty
// `embed` adds nothing. Pieces are used as given (not trimmed): an empty
// piece or a name that is no relation of the entity marks the query failed,
// so it fails as a whole when it runs, naming the entity and the relation.
inline platform::orm::QueryBase& Embed(platform::orm::QueryBase& q, std::string_view embed) {
    if (embed.empty()) return q;
    for (std::string_view name : platform::text::Split(embed, ",")) q.relation(name);
    return q;
}

}  // namespace services
