#pragma once
// An executor that only records what would be sent; every statement
// "succeeds" with no rows.
#include <vector>

#include "pkg/platform/pg/pg.hpp"

struct Recorder final : platform::pg::Executor {
    std::vector<platform::pg::Statement> sent;
    int both = 0;  // execBoth calls

    platform::pg::Outcome exec(const platform::pg::Statement& st) override {
        sent.push_back(st);
        return {};
    }
    platform::pg::Both execBoth(const platform::pg::Statement& a, const platform::pg::Statement& b) override {
        ++both;
        sent.push_back(a);
        sent.push_back(b);
        return {};
    }
};

// Parameter values as text, "NULL" for SQL NULL.
inline std::vector<std::string> values(const platform::pg::Statement& st) {
    std::vector<std::string> out;
    for (const auto& p : st.params) out.push_back(p.value ? *p.value : "NULL");
    return out;
}
