/*
 * Adds the listing parameters to an object that stays open, so the caller must close it
 * afterwards.
 */
#include "pkg/models/filtered.hpp"

namespace models {

void writeParamMembers(platform::json::Writer& w, const Params& p) {
    w.key("sortBy");
    w.string(p.SortBy);
    w.key("embed");
    w.string(p.Embed);
    w.key("page");
    w.integer(p.Page);
    w.key("rpp");
    w.integer(p.Rpp);
    w.key("totalRecords");
    w.integer(p.TotalRecords);
}

}  // namespace models
