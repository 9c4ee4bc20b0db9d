#pragma once

// An expression tree walked by visitors: each node's accept calls the visitor back (double dispatch).

#include <memory>
#include <string_view>

namespace ast {

class Num;
class Sum;
class Product;

class Visitor {
  public:
    virtual ~Visitor() = default;
    virtual void visit(const Num& node) = 0;
    virtual void visit(const Sum& node) = 0;
    virtual void visit(const Product& node) = 0;
};

class Node {
  public:
    virtual ~Node() = default;
    virtual void accept(Visitor& visitor) const = 0;
};

class Num : public Node {
  public:
    explicit Num(long value) noexcept : value{value} {}
    void accept(Visitor& visitor) const override;
    long value;
};

class Sum : public Node {
  public:
    Sum(std::unique_ptr<Node> left, std::unique_ptr<Node> right) noexcept
        : left{std::move(left)}, right{std::move(right)}
    {
    }
    void accept(Visitor& visitor) const override;
    std::unique_ptr<Node> left, right;
};

class Product : public Node {
  public:
    Product(std::unique_ptr<Node> left, std::unique_ptr<Node> right) noexcept
        : left{std::move(left)}, right{std::move(right)}
    {
    }
    void accept(Visitor& visitor) const override;
    std::unique_ptr<Node> left, right;
};

/// The tree of `text` in Polish notation: + and * take two operands, a digit is a number.
std::unique_ptr<Node> parse(std::string_view& text);

} // namespace ast
