// The error table against the API document: every code the service can
// refuse with is documented as exactly the record it writes, and every
// documented error record is a code of the table.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "pkg/models/answers.hpp"
#include "pkg/models/csvTransfer.hpp"

namespace {

rapidjson::Document parse(const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    if (d.HasParseError()) throw std::runtime_error("not JSON: " + text.substr(0, 200));
    return d;
}

rapidjson::Document document() {
    std::ifstream in(std::string(API_SOURCE_DIR) + "/pkg/api/openapi.json");
    return parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

template <class T>
std::string written(const T& value) {
    platform::json::Writer w;
    writeJson(w, value);
    return w.take();
}

TEST(ErrorTable, EveryCodeIsDocumentedAsTheRecordItWrites) {
    const rapidjson::Document doc = document();
    const auto& schemas = doc["components"]["schemas"];
    std::set<std::string> inTable;
    for (std::size_t i = 0; i < models::kCodeCount; ++i) {
        const models::Exception e(static_cast<models::Code>(i));
        const std::string digits(e.errorCode());
        SCOPED_TRACE(digits);
        EXPECT_TRUE(inTable.insert(digits).second) << "two codes share their digits";
        EXPECT_EQ(e, models::Exception(e.code()));
        EXPECT_EQ(e.status(), std::stoi(digits.substr(0, 3)));

        const std::string name = "Error" + digits;
        ASSERT_TRUE(schemas.HasMember(name.c_str())) << "undocumented refusal";
        const auto& example = schemas[name.c_str()]["examples"][0];
        // A refused import lists its rows after the three fields.
        const rapidjson::Document got =
            e.code() == models::Code::InvalidImport
                ? parse(written(models::ImportRefusal{
                      {{2, std::string(models::Exception(models::errors::InvalidAmount).message())}}}))
                : parse(written(e));
        EXPECT_TRUE(got == example) << written(e);
    }
    for (const auto& s : schemas.GetObject()) {
        const std::string name = s.name.GetString();
        if (name.size() != 11 || name.rfind("Error", 0) != 0) continue;
        EXPECT_TRUE(inTable.count(name.substr(5))) << name << " is documented but no code of the table";
    }
}

}  // namespace
