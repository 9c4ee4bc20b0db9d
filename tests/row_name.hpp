#pragma once

#include <gtest/gtest.h>

#include <string>

namespace flipper {

/// Names each case of a table after its row's `name` field.
struct RowName {
    template <class Row>
    std::string operator()(const testing::TestParamInfo<Row>& row) const
    {
        return row.param.name;
    }
};

} // namespace flipper
