#pragma once
// The answer of every paged list: the rows read, beside the listing
// parameters that produced them.
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/platform/json/writer.hpp"

namespace models {

// The listing parameters as read from the request, completed with the
// defaults by the service, and the count of every row the caller's filters
// match (paging aside).
struct Params {
    std::string SortBy;
    std::string Embed;
    int64_t Page = 0;
    int64_t Rpp = 0;
    int64_t TotalRecords = 0;
};

template <class T>
struct FilteredResponse {
    std::vector<T> Items;
    models::Params Params;
};

// Writes the parameters as members of an object the caller has opened:
// "sortBy", "embed", "page", "rpp", "totalRecords".
void writeParamMembers(platform::json::Writer& w, const Params& p);

// One flat object: {"items":[..]|null,"sortBy":..,"embed":..,"page":..,
// "rpp":..,"totalRecords":..}. Clients tell "nothing read" by the null, so an
// empty list is never written as [].
template <class T>
void writeJson(platform::json::Writer& w, const FilteredResponse<T>& f) {
    w.beginObject();
    w.key("items");
    if (f.Items.empty()) {
        w.null();
    } else {
        w.beginArray();
        for (const T& item : f.Items) writeJson(w, item);
        w.endArray();
    }
    writeParamMembers(w, f.Params);
    w.endObject();
}

}  // namespace models
