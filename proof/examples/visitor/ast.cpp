/*
 * Builds an expression tree by recursive descent over Polish notation, and gives each node the
 * accept that selects the visit overload for its own type.
 */
#include "ast.hpp"

namespace ast {

void Num::accept(Visitor& visitor) const
{
    visitor.visit(*this);
}

void Sum::accept(Visitor& visitor) const
{
    visitor.visit(*this); // call: visit sum
}

void Product::accept(Visitor& visitor) const
{
    visitor.visit(*this);
}

std::unique_ptr<Node> parse(std::string_view& text)
{
    if (text.empty()) {
        return std::make_unique<Num>(0);
    }
    const char c = text.front();
    text.remove_prefix(1);
    if (c == '+' || c == '*') {
        // Left must be parsed first, as both calls consume the same view: "+1*23" gives 1 + (2 *
        // 3).
        auto left = parse(text);
        auto right = parse(text);
        if (c == '+') {
            return std::make_unique<Sum>(std::move(left), std::move(right));
        }
        return std::make_unique<Product>(std::move(left), std::move(right));
    }
    return std::make_unique<Num>(c >= '0' && c <= '9' ? c - '0' : 0);
}

} // namespace ast
