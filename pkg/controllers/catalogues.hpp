#pragma once
// The handlers of both type catalogues, shared: POST on the group adds an
// entry, GET on the group lists them all. Any signed-in user may add, and
// every user sees every entry, so neither handler looks at the caller.
#include <string>

#include "pkg/controllers/controllers.hpp"
#include "pkg/models/json.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/platform/json/writer.hpp"

namespace controllers {

template <class S>
struct CatalogueController {
    const S* Service = nullptr;

    void New(platform::http::Context& ctx) const {
        typename S::BodyType body;
        if (!Bind(ctx, body)) return;
        AnswerOutcome(ctx, Service->New(body));
    }

    // A bare array, or null when nothing was read.
    void GetAll(platform::http::Context& ctx) const {
        auto [list, ex] = Service->GetAll(ctx.query("embed"));
        if (ex.refused()) return AnswerException(ctx, ex);
        platform::json::Writer w;
        if (list.empty()) w.null();
        else models::writeJson(w, list);
        utl::common::AnswerWritten(ctx, 200, w);
    }
};

// Registers New and GetAll on `group`, named "controllers.<name>.<operation>".
template <class S>
CatalogueController<S> NewCatalogueController(const S& service, platform::http::RouterGroup& group,
                                              const std::string& name) {
    const CatalogueController<S> c{&service};
    group.POST("", {[c](platform::http::Context& ctx) { c.New(ctx); }}, "controllers." + name + ".New");
    group.GET("", {[c](platform::http::Context& ctx) { c.GetAll(ctx); }}, "controllers." + name + ".GetAll");
    return c;
}

}  // namespace controllers
