// visitor EXPRESSION [ROUNDS]: evaluates EXPRESSION (see parse) and counts its nodes, ROUNDS times.

#include "../opaque.hpp"
#include "ast.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

class Evaluator : public ast::Visitor {
  public:
    void visit(const ast::Num& node) override { values_.push_back(node.value); }
    void visit(const ast::Sum& node) override { combine(node.left, node.right, false); }
    void visit(const ast::Product& node) override { combine(node.left, node.right, true); }
    long result() const { return values_.back(); }

  private:
    void combine(const std::unique_ptr<ast::Node>& left, const std::unique_ptr<ast::Node>& right,
                 bool product)
    {
        left->accept(*this);  // call: accept left
        right->accept(*this); // call: accept right
        const long b = values_.back();
        values_.pop_back();
        values_.back() = product ? values_.back() * b : values_.back() + b;
    }
    std::vector<long> values_;
};

/// Counts the nodes; final, so that a call through a Counter reaches its own methods.
class Counter final : public ast::Visitor {
  public:
    void visit(const ast::Num& /*node*/) override { ++nodes; }
    void visit(const ast::Sum& node) override { both(node.left, node.right); }
    void visit(const ast::Product& node) override { both(node.left, node.right); }
    long nodes = 0;

  private:
    void both(const std::unique_ptr<ast::Node>& left, const std::unique_ptr<ast::Node>& right)
    {
        ++nodes;
        left->accept(*this);
        right->accept(*this);
    }
};

} // namespace

int main(int argc, char** argv)
{
    std::string_view text = argc > 1 ? argv[1] : "+1*23";
    const auto tree = ast::parse(text);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
    long total = 0;
    long nodes = 0;
    for (int round = 0; round < rounds; ++round) {
        Evaluator evaluate;
        examples::opaque(tree.get())->accept(evaluate); // call: accept root; expect: full dispatch
        total += evaluate.result();
        Counter count;
        tree->accept(count); // call: accept to count
        nodes += count.nodes;
    }
    std::printf("%ld over %ld nodes\n", total, nodes);
    return 0;
}
