#pragma once

#include <gtest/gtest.h>

#include <ostream>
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

/// Prints a row of a table as its `name`; a test file brings it in with
/// `using flipper::PrintTo;` beside its rows.
template <class Row>
requires requires(const Row& row)
{
    std::string{row.name};
}
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

} // namespace flipper
