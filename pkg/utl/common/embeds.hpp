#pragma once
// Relation embedding for reads and lists: the client names the relations it
// wants filled, comma-separated, and each name becomes one relation join.
#include <string_view>

#include "pkg/platform/orm/orm.hpp"

namespace utl::common {

// Adds one relation join per comma-separated piece of `embed`; an empty
// `embed` adds nothing. Pieces are used as given (not trimmed): an empty
// piece or a name that is no relation of the entity marks the query failed,
// so it fails as a whole when it runs, naming the entity and the relation.
inline platform::orm::QueryBase& GenerateEmbed(platform::orm::QueryBase& q, std::string_view embed) {
    if (embed.empty()) return q;
    for (size_t start = 0;;) {
        const size_t comma = embed.find(',', start);
        if (comma == std::string_view::npos) {
            q.relation(embed.substr(start));
            break;
        }
        q.relation(embed.substr(start, comma - start));
        start = comma + 1;
    }
    return q;
}

template <class T>
platform::orm::Query<T>& GenerateEmbed(platform::orm::Query<T>& q, std::string_view embed) {
    GenerateEmbed(static_cast<platform::orm::QueryBase&>(q), embed);
    return q;
}

}  // namespace utl::common
